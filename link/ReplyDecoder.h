#pragma once

#include <cstdint>

#include "link/Bytes.h"

namespace qx {

// Cuts the instrument's replies into lines. A line ends with CR, which is never part of it;
// '!' makes the next byte data, as its complement, so a line can carry CR and '!'.
class ReplyDecoder {
  public:
    // Feeds one byte. Returns true when it completed a line: line() holds it until the next
    // feed, which starts a new one.
    bool feed(std::uint8_t byte);

    // Feeds bytes in order, calling onLine(const Bytes&) for each completed line.
    template <typename OnLine>
    void feed(ByteView bytes, OnLine&& onLine) {
        for (std::uint8_t b : bytes) {
            if (feed(b)) {
                onLine(line_);
            }
        }
    }

    const Bytes& line() const { return line_; }
    bool escaped() const { return escaped_; }

    void clearLine();
    void clearEscape() { escaped_ = false; }
    void reset();

  private:
    Bytes line_;
    bool escaped_ = false;
    bool complete_ = false;
};

}  // namespace qx
