/*
 * Drives one download over the pty without an event loop: run sends the probe byte and reads a
 * reply line, sends the boot byte, walks both images page by page, and ends with two finish
 * frames. Every command goes out through send and then waits in line, which must return the
 * acknowledge "A" before the next frame is written. line keeps the unread bytes between at_ and
 * got_ in buffer_ across calls. Every fault ends in a Failure.
 */
#include "bench/BareClient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <system_error>

#include "bench/Failure.h"
#include "testkit/PtyPair.h"

namespace qx::bench {

namespace {

constexpr int kReplyTimeoutMs = 200;  // as our side waits

}  // namespace

BareClient::BareClient(const std::string& device) {
    try {
        // The descriptor is opened non-blocking, and line waits with poll instead, so a silent
        // instrument ends in a Failure after kReplyTimeoutMs and not in a hang.
        fd_ = testkit::openRaw(device, O_NONBLOCK);
    } catch (const std::system_error&) {
        throw Failure("bare client: cannot open " + device);
    }
}

BareClient::~BareClient() {
    ::close(fd_);
}

void BareClient::run(const Images& images) {
    send(std::span(&kProbeByte, 1));
    // The probe's reply is read but not checked. No line is read after the boot byte: the first
    // page's first command reads the next one.
    line();
    send(std::span(&kBootByte, 1));
    pages(images.flash, kFlashPageSize, flashWriteFrame);
    pages(images.eepromWithMark, kEepromPageSize, eepromWriteFrame);
    send(finishFrame());
    ::poll(nullptr, 0, static_cast<int>(kTickUs / 1000));
    send(finishFrame());
}

void BareClient::pages(const std::string& image, int pageSize,
                       CommandFrame (*writeFrame)(std::uint16_t)) {
    for (int at = 0; at < static_cast<int>(image.size()); at += pageSize) {
        command(pageStartFrame());
        // A page goes out as kBlockSize loads at offsets 0, kBlockSize and so on inside the page,
        // then one write frame carrying the page's start in the image.
        for (int o = 0; o < pageSize; o += static_cast<int>(kBlockSize)) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(image.data() + at + o);
            command(blockLoadFrame(static_cast<std::uint8_t>(o),
                                   std::span<const std::uint8_t, kBlockSize>(data, kBlockSize)));
        }
        command(writeFrame(static_cast<std::uint16_t>(at)));
    }
}

void BareClient::command(const CommandFrame& frame) {
    send(frame);
    if (line() != "A") {
        throw Failure("bare client: the instrument did not acknowledge");
    }
}

void BareClient::send(std::span<const std::uint8_t> bytes) {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw Failure("bare client: write failed");
    }
}

std::string BareClient::line() {
    std::string text;
    for (;;) {
        for (; at_ < got_; ++at_) {
            // The line end is consumed but not returned, and at_ is left just past it for the next
            // call.
            if (buffer_[at_] == kLineEnd) {
                ++at_;
                return text;
            }
            text += static_cast<char>(buffer_[at_]);
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kReplyTimeoutMs) != 1) {
            throw Failure("bare client: no reply");
        }
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        at_ = 0;
        // A read of 0 or -1 leaves nothing to scan, so the loop polls again.
        got_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

}  // namespace qx::bench
