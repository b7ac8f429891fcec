#include "sim/Server.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "link/Frames.h"
#include "link/Geometry.h"
#include "sim/MemoryFile.h"

namespace qx::sim {

namespace {

using Micros = std::chrono::duration<double, std::micro>;

// Quiet time after the finish frames before the memories count as final.
constexpr auto kQuiet = std::chrono::milliseconds(100);
// Under --paced, waits shorter than this end on the CPU rather than in poll.
constexpr auto kSpin = std::chrono::microseconds(100);

[[noreturn]] void systemError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Server::Server(const QxsimOptions& options, int stopFd)
    : o_(options), stopFd_(stopFd), model_(options.faults) {
    if (o_.boot) {
        model_.enterBootLoader();
    }
}

Server::~Server() = default;

std::string Server::open() {
    // Our own end of the device stays open: a client that closes between probe passes then
    // does not hang the terminal up, and the raw settings stay in place.
    pty_ = std::make_unique<testkit::PtyPair>();
    if (o_.paced) {
        // The wake-ups are the pacing: the default 50 us of timer slack would add up to a few
        // percent of a paced download.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    if (!o_.timingOut.empty()) {
        timing_.reserve(4096);
    }
    return pty_->slavePath();
}

int Server::run() {
    for (;;) {
        const auto now = Clock::now();
        deliverReceived(now);
        if (master() >= 0) {
            sendDue(now);
        }
        if (downloadJustEnded(now)) {
            save();
            if (o_.exitAfterDownload) {
                return finish();
            }
        }
        if (master() < 0) {
            save();
            return finish();
        }

        if (spinUntilDue()) {
            continue;
        }
        pollfd fds[2] = {{master(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (!tx_.empty() && tx_.front().at <= Clock::now()) {
            fds[0].events |= POLLOUT;
        }
        const timespec timeout = pollTimeout();
        if (::ppoll(fds, 2, &timeout, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            systemError("poll");
        }
        if (fds[1].revents & POLLIN) {
            takeWhatArrived();
            save();
            return finish();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            readLine();
        }
    }
}

void Server::readLine() {
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(master(), buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == EIO) {
            // EIO: no client has the device open right now; wait for the next one.
            if (errno == EIO) {
                idle_ = true;
            }
            return;
        }
        systemError("cannot read the pseudo-terminal");
    }
    idle_ = false;
    std::size_t count = static_cast<std::size_t>(n);
    bool closing = false;
    if (o_.closeAfterBytes >= 0 &&
        receivedTotal_ + static_cast<long long>(count) >= o_.closeAfterBytes) {
        count = static_cast<std::size_t>(o_.closeAfterBytes - receivedTotal_);
        closing = true;
    }
    receivedTotal_ += static_cast<long long>(count);
    const auto now = Clock::now();
    lastReceived_ = now;
    Bytes bytes(buffer, buffer + count);
    if (o_.paced) {
        rxFree_ = std::max(rxFree_, now) + wire(count);
        rx_.push_back({rxFree_, std::move(bytes), now});
    } else {
        rx_.push_back({now, std::move(bytes), now});
    }
    if (closing) {
        closeLine();
    }
}

// Stopped: what the client wrote before it ended reaches the instrument before the memories
// are written, as it would on a real line, however late we were scheduled to read it.
void Server::takeWhatArrived() {
    while (master() >= 0) {
        pollfd fd{master(), POLLIN, 0};
        const long long before = receivedTotal_;
        if (::poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) {
            break;
        }
        readLine();
        if (receivedTotal_ == before) {
            break;
        }
    }
    const auto now = Clock::now();
    for (auto& item : rx_) {
        item.at = now;
    }
    deliverReceived(now);
}

// The adapter is gone: whatever it had received still reaches the instrument.
void Server::closeLine() {
    const auto now = Clock::now();
    for (auto& item : rx_) {
        item.at = now;
    }
    deliverReceived(now);
    std::fprintf(stderr, "qxsim: closing the line after %lld bytes\n", receivedTotal_);
    pty_.reset();
    tx_.clear();
}

void Server::deliverReceived(Clock::time_point now) {
    while (!rx_.empty() && rx_.front().at <= now) {
        const Scheduled item = std::move(rx_.front());
        rx_.pop_front();
        const int flashBefore = model_.flashPagesWritten();
        const int eepromBefore = model_.eepromPagesWritten();
        const int framesBefore = model_.framesReceived();
        auto replies = model_.receive(item.bytes);
        if (!o_.timingOut.empty()) {
            for (int n = framesBefore + 1; n <= model_.framesReceived(); ++n) {
                timing_.push_back({true, static_cast<unsigned>(n), item.readAt, item.at});
            }
        }
        // The device answers a write once the memory is written.
        const double busyMs =
            (model_.flashPagesWritten() - flashBefore) * o_.flashWriteMs +
            (model_.eepromPagesWritten() - eepromBefore) * kEepromPageSize * o_.eepromByteMs;
        for (auto& reply : replies) {
            Clock::time_point at = now;
            if (o_.paced) {
                const auto ready = item.at + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double, std::milli>(busyMs));
                txFree_ = std::max(txFree_, ready) + wire(reply.size());
                at = txFree_;
            }
            tx_.push_back({at, std::move(reply)});
        }
    }
}

void Server::sendDue(Clock::time_point now) {
    while (!tx_.empty() && tx_.front().at <= now) {
        auto& bytes = tx_.front().bytes;
        if (!lineOpen_ && !bytes.empty()) {
            lineOpen_ = true;
            lineFirst_ = bytes.front();
        }
        const Clock::time_point writing = o_.timingOut.empty() ? Clock::time_point{} : Clock::now();
        const ssize_t n = ::write(master(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;  // the terminal's buffer is full; POLLOUT tells when to go on
            }
            if (errno == EIO) {
                tx_.clear();  // nobody listening: the reply is lost on the line
                return;
            }
            systemError("cannot write the pseudo-terminal");
        }
        const bool lineEnded = static_cast<std::size_t>(n) == bytes.size() && !bytes.empty() &&
                               bytes.back() == kLineEnd;
        bytes.erase(bytes.begin(), bytes.begin() + n);
        if (lineEnded) {
            lineOpen_ = false;
            if (!o_.timingOut.empty()) {
                timing_.push_back({false, lineFirst_, writing});
            }
        }
        if (bytes.empty()) {
            tx_.pop_front();
        }
    }
}

bool Server::downloadJustEnded(Clock::time_point now) const {
    const int pages = model_.flashPagesWritten() + model_.eepromPagesWritten();
    return model_.downloadEnded() && pages != savedPages_ && rx_.empty() &&
           now - lastReceived_ >= kQuiet;
}

// The next received bytes to deliver or reply to send, if any.
std::optional<Server::Clock::time_point> Server::nextScheduled() const {
    std::optional<Clock::time_point> next;
    if (!rx_.empty()) {
        next = rx_.front().at;
    }
    if (!tx_.empty()) {
        next = next ? std::min(*next, tx_.front().at) : tx_.front().at;
    }
    return next;
}

// Under --paced, the last stretch before a delivery or a reply is waited out on the CPU: a
// wake-up from poll comes tens of microseconds late, more than a byte's time on the line.
// True when it waited (the loop then goes round at once).
bool Server::spinUntilDue() const {
    if (!o_.paced) {
        return false;
    }
    const auto due = nextScheduled();
    if (!due || *due - Clock::now() > kSpin) {
        return false;
    }
    while (Clock::now() < *due) {
    }
    return true;
}

timespec Server::pollTimeout() const {
    auto next = Clock::now() + std::chrono::seconds(1);
    if (const auto due = nextScheduled()) {
        next = std::min(next, o_.paced ? *due - kSpin : *due);
    }
    if (model_.downloadEnded() &&
        model_.flashPagesWritten() + model_.eepromPagesWritten() != savedPages_) {
        next = std::min(next, lastReceived_ + kQuiet);
    }
    // To the nanosecond: under --paced a whole millisecond per wake-up would dwarf the 22 us a
    // byte takes.
    auto left = std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero());
    // With no client on the device the master reports a hang-up at once; do not spin.
    if (idle_) {
        left = std::max<Clock::duration>(left, std::chrono::milliseconds(10));
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void Server::save() {
    savedPages_ = model_.flashPagesWritten() + model_.eepromPagesWritten();
    writeMemoryFile(o_.flashOut, model_.flash(), o_.format);
    writeMemoryFile(o_.eepromOut, model_.eeprom(), o_.format);
}

int Server::finish() const {
    writeTiming();
    for (const auto& v : model_.violations()) {
        std::fprintf(stderr, "qxsim: violation: %s\n", v.c_str());
    }
    return model_.violations().empty() ? 0 : 3;
}

void Server::writeTiming() const {
    if (o_.timingOut.empty()) {
        return;
    }
    std::FILE* out = std::fopen(o_.timingOut.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "qxsim: cannot write %s\n", o_.timingOut.c_str());
        return;
    }
    const auto us = [](Clock::time_point t) { return Micros(t.time_since_epoch()).count(); };
    for (const TimingEvent& e : timing_) {
        if (e.frame) {
            std::fprintf(out, "frame %u %.3f %.3f\n", e.number, us(e.first), us(e.second));
        } else {
            std::fprintf(out, "reply %02X %.3f\n", e.number, us(e.first));
        }
    }
    std::fclose(out);
}

Server::Clock::duration Server::wire(std::size_t bytes) const {
    return std::chrono::duration_cast<Clock::duration>(Micros(kByteMicros * bytes));
}

}  // namespace qx::sim
