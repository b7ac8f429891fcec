/*
 * Plays the far end of a pseudo-terminal for tests. Whatever the side under test writes is read
 * off the master, kept in received_ and handed to a responder, whose replies are queued as chunks.
 * A zero-interval single-shot timer sends one chunk per event-loop turn, so each reply reaches the
 * reader as its own write. Bytes the pty will not take wait in output_ while a write notifier
 * watches for room. flood writes a long run of one byte after the queued replies, stall fills the
 * slave's output until the pty has no room, and hangUp closes the master.
 */
#include "tests/support/FarEnd.h"

#include <QDir>
#include <QFileInfo>

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>

#include "link/Frames.h"

namespace qx::test {

FarEnd::FarEnd(Responder responder) : responder_(std::move(responder)) {
    readable_ = std::make_unique<QSocketNotifier>(pty_.masterFd(), QSocketNotifier::Read);
    QObject::connect(readable_.get(), &QSocketNotifier::activated, [this] { readLine(); });
    writable_ = std::make_unique<QSocketNotifier>(pty_.masterFd(), QSocketNotifier::Write);
    writable_->setEnabled(false);
    QObject::connect(writable_.get(), &QSocketNotifier::activated, [this] { writeOut(); });
    chunkTimer_.setSingleShot(true);
    chunkTimer_.setInterval(0);
    QObject::connect(&chunkTimer_, &QTimer::timeout, [this] { sendNextChunk(); });
}

FarEnd::~FarEnd() = default;

// When no chunk is pending the bytes go out at once; otherwise they wait behind the queue, so
// replies keep their order.
void FarEnd::send(ByteView bytes) {
    chunks_.emplace_back(bytes.begin(), bytes.end());
    if (!chunkTimer_.isActive()) {
        sendNextChunk();
    }
}

void FarEnd::flood(std::uint8_t byte, std::uint64_t count) {
    while (!chunks_.empty()) {  // what is queued goes first
        sendNextChunk();
    }
    floodByte_ = byte;
    floodLeft_ = count;
    writeOut();
}

void FarEnd::stall() {
    // Reading is switched off first, or readLine would drain the filler off the master as fast as
    // it is written.
    readable_->setEnabled(false);
    const int fd = pty_.slaveFd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const Bytes block(4096, 0xEE);
    // The pty moves bytes to the reading side on its own time, which makes room again: full
    // means no room for a while.
    pollfd room{fd, POLLOUT, 0};
    // A round repeats while poll sees room again within 50 ms, up to 100 rounds, because the pty
    // keeps moving bytes to the reading side on its own.
    int rounds = 0;
    do {
        // Each refused write halves the size: 4096, 2048, and so on down to 1 and then 0. This
        // lets the last small gaps fill as well.
        for (std::size_t size = block.size(); size > 0;) {
            const ssize_t n = ::write(fd, block.data(), size);
            if (n > 0) {
                filler_ += static_cast<std::size_t>(n);
            } else {
                size /= 2;
            }
        }
    } while (++rounds < 100 && ::poll(&room, 1, 50) > 0);
}

void FarEnd::unstall() {
    std::uint8_t buffer[4096];
    pollfd readable{pty_.masterFd(), POLLIN, 0};
    // A flush of our side's output takes the filler back too: then the line stays empty.
    while (filler_ > 0 && ::poll(&readable, 1, 100) > 0) {
        // It reads no more than the filler that is left, so replies queued behind it stay for
        // readLine.
        const ssize_t n = ::read(pty_.masterFd(), buffer, std::min(filler_, sizeof buffer));
        if (n <= 0) {
            break;
        }
        filler_ -= static_cast<std::size_t>(n);
    }
    // Zeroed even when the loop ended on a 100 ms silence, so the next stall starts counting from
    // nothing.
    filler_ = 0;
    readable_->setEnabled(true);
}

// received_ holds everything since construction, so bytes counts from the start rather than from
// this call. Each pass also runs the responder, and a full second with nothing to read gives
// false.
bool FarEnd::receiveUntil(std::size_t bytes) {
    pollfd readable{pty_.masterFd(), POLLIN, 0};
    for (;;) {
        readLine();
        if (received_.size() >= bytes) {
            return true;
        }
        if (::poll(&readable, 1, 1000) != 1) {
            return false;
        }
    }
}

void FarEnd::hangUp() {
    chunkTimer_.stop();
    chunks_.clear();
    output_.clear();
    floodLeft_ = 0;
    // The notifiers are destroyed before the master closes, so none of them watches a closed
    // descriptor.
    readable_.reset();
    writable_.reset();
    pty_.closeMaster();
}

void FarEnd::readLine() {
    Bytes batch;
    std::uint8_t buffer[4096];
    for (;;) {
        // It reads until the master has nothing left, so one batch holds all that has arrived and
        // the responder sees it whole.
        const ssize_t n = ::read(pty_.masterFd(), buffer, sizeof buffer);
        if (n > 0) {
            batch.insert(batch.end(), buffer, buffer + n);
            continue;
        }
        // EAGAIN: all read. EIO: no slave open right now; cannot happen while the pair holds
        // its own slave descriptor, and there is nothing to read anyway.
        break;
    }
    if (batch.empty()) {
        return;
    }
    // The bytes are recorded before the responder runs, so receiveUntil counts them whatever the
    // replies are.
    received_.insert(received_.end(), batch.begin(), batch.end());
    if (responder_) {
        for (Bytes& chunk : responder_(batch)) {
            if (!chunk.empty()) {
                send(chunk);
            }
        }
    }
}

void FarEnd::sendNextChunk() {
    if (chunks_.empty() || hungUp()) {
        return;
    }
    // The chunk joins output_ behind any bytes still waiting, which keeps the order when the pty
    // was full.
    output_.insert(output_.end(), chunks_.front().begin(), chunks_.front().end());
    chunks_.pop_front();
    writeOut();
    if (!chunks_.empty()) {
        // The next chunk goes out on a later event-loop turn, as a separate write.
        chunkTimer_.start();
    }
}

void FarEnd::writeOut() {
    while (!output_.empty() && !hungUp()) {
        const ssize_t n = ::write(pty_.masterFd(), output_.data(), output_.size());
        if (n > 0) {
            output_.erase(output_.begin(), output_.begin() + n);
        } else if (n < 0 && errno == EAGAIN) {
            break;  // our side is not reading; go on when the pty has room
        } else {
            // Any other failure drops what is waiting.
            output_.clear();
        }
    }
    // The flood follows what was queued; later replies are queued after what is in output_.
    std::uint8_t block[65536];
    if (output_.empty() && floodLeft_ > 0) {
        // The block is filled only when a flood is actually about to be written.
        std::fill(std::begin(block), std::end(block), floodByte_);
    }
    while (output_.empty() && floodLeft_ > 0 && !hungUp()) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(floodLeft_, sizeof block));
        const ssize_t n = ::write(pty_.masterFd(), block, size);
        if (n > 0) {
            floodLeft_ -= static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            floodLeft_ = 0;
        }
    }
    if (writable_) {
        // Room is watched only while something is left to write, so the notifier does not keep
        // firing with nothing to send.
        writable_->setEnabled(!output_.empty() || floodLeft_ > 0);
    }
}

ScriptedDevice::ScriptedDevice(Bytes answerToProbe) {
    setResponder([answer = std::move(answerToProbe)](ByteView received) {
        std::vector<Bytes> replies;
        // Each probe byte in the batch gets one copy of the answer. For example, three probes read
        // at once give three replies, each sent as its own chunk.
        const auto probes = std::count(received.begin(), received.end(), kProbeByte);
        for (std::ptrdiff_t i = 0; i < probes; ++i) {
            replies.push_back(answer);
        }
        return replies;
    });
}

std::string missingDevicePath() {
    static std::atomic<int> counter{0};
    // The pid and a counter shared by all threads make each name differ between processes and
    // between calls.
    return "/dev/qx-missing-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

QString lockFileOf(const std::string& device) {
    QString name = QString::fromStdString(device);
    // "/dev/ttyS0" becomes "ttyS0", and "/dev/serial/a" becomes "serial_a". The name is then
    // looked up as LCK..name in each folder in turn: the first path that exists wins, and none
    // gives an empty string.
    name.remove(0, name.startsWith(QLatin1String("/dev/")) ? 5 : 0);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const QString& folder : {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
                                  QStringLiteral("/var/spool/locks"),
                                  QStringLiteral("/var/spool/uucp"), QDir::tempPath()}) {
        const QString path = folder + QStringLiteral("/LCK..") + name;
        if (QFileInfo::exists(path)) {
            return path;
        }
    }
    return {};
}

bool ttyS0RefusesTheSpeed() {
    if (!lockFileOf("/dev/ttyS0").isEmpty()) {
        return false;  // another program is using it
    }
    const int fd = ::open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    termios settings{};
    bool refuses = false;
    if (::tcgetattr(fd, &settings) == 0) {
        const termios old = settings;
        ::cfsetspeed(&settings, B500000);
        // tcsetattr can report success after applying only part of the settings, so the speed is
        // read back. The result is true only when the port accepts the call but keeps another
        // speed.
        refuses = ::tcsetattr(fd, TCSANOW, &settings) == 0 && ::tcgetattr(fd, &settings) == 0 &&
                  ::cfgetospeed(&settings) != B500000;
        ::tcsetattr(fd, TCSANOW, &old);
    }
    ::close(fd);
    // The old settings were restored before closing, whatever the outcome. Being locked, failing
    // to open or failing to read the settings all count as not refusing.
    return refuses;
}

}  // namespace qx::test
