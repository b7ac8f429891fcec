#include "link/ReplyDecoder.h"

#include "link/Frames.h"

namespace qx {

bool ReplyDecoder::feed(std::uint8_t byte) {
    if (complete_) {
        line_.clear();
        complete_ = false;
    }
    if (escaped_) {
        line_.push_back(static_cast<std::uint8_t>(byte ^ 0xFF));
        escaped_ = false;
    } else if (byte == kEscape) {
        escaped_ = true;
    } else if (byte == kLineEnd) {
        complete_ = true;
    } else {
        line_.push_back(byte);
    }
    return complete_;
}

void ReplyDecoder::clearLine() {
    line_.clear();
    complete_ = false;
}

void ReplyDecoder::reset() {
    clearLine();
    escaped_ = false;
}

}  // namespace qx
