/*
 * Decodes bytes one at a time: an escape flag, a completion flag, and a line stored up to
 * kKeptBytes while length_ counts every data byte. A completed line stays readable until the next
 * feed clears it.
 */
#include "link/ReplyDecoder.h"

#include <algorithm>

#include "link/Frames.h"

namespace qx {

ReplyDecoder::ReplyDecoder() {
    line_.reserve(kKeptBytes);  // all the storage a line ever gets
}

bool ReplyDecoder::feed(std::uint8_t byte) {
    // complete_ is left set after a line ends, so line() is still valid between feeds.
    if (complete_) {
        clearLine();
    }
    if (escaped_) {
        // For example, '!' then 0xF2 gives 0x0D (0xF2 ^ 0xFF) as data, not an end of line.
        append(static_cast<std::uint8_t>(byte ^ 0xFF));
        escaped_ = false;
    } else if (byte == kEscape) {
        escaped_ = true;
    } else if (byte == kLineEnd) {
        complete_ = true;
    } else {
        append(byte);
    }
    return complete_;
}

bool ReplyDecoder::lineIs(ByteView bytes) const {
    // Comparing the length first means a long line whose kept prefix matches is not equal.
    return length_ == bytes.size() &&
           std::equal(line_.begin(), line_.end(), bytes.begin(), bytes.end());
}

void ReplyDecoder::clearLine() {
    line_.clear();
    length_ = 0;
    complete_ = false;
}

void ReplyDecoder::reset() {
    clearLine();
    escaped_ = false;
}

void ReplyDecoder::append(std::uint8_t byte) {
    if (line_.size() < kKeptBytes) {
        line_.push_back(byte);
    }
    ++length_;
}

}  // namespace qx
