#pragma once

#include <cstddef>
#include <cstdint>

#include "link/Bytes.h"

namespace qx {

// Cuts the instrument's replies into lines. A line ends with CR, which is never part of it;
// '!' makes the next byte data, as its complement, so a line can carry CR and '!'.
//
// Of each line only the first kKeptBytes bytes are kept; the rest is counted. Every decision
// needs at most the first four bytes and the length ("IWRX" exactly, or the first byte of an
// acknowledge or a refusal), and a report shows no more than these, so a peer that never sends
// a CR cannot make the decoder grow.
class ReplyDecoder {
  public:
    static constexpr std::size_t kKeptBytes = 40;

    ReplyDecoder();

    // Feeds one byte. Returns true when it completed a line: line() and length() describe it
    // until the next feed, which starts a new one.
    bool feed(std::uint8_t byte);

    // Feeds bytes in order, calling onLine(const Bytes&) for each completed line (length()
    // gives its whole length meanwhile).
    template <typename OnLine>
    void feed(ByteView bytes, OnLine&& onLine) {
        for (std::uint8_t b : bytes) {
            if (feed(b)) {
                onLine(line_);
            }
        }
    }

    // The line's first bytes, at most kKeptBytes of them.
    const Bytes& line() const { return line_; }
    // The line's whole length, kept or not.
    std::uint64_t length() const { return length_; }
    // True when the line is exactly `bytes`, not merely starting with them.
    bool lineIs(ByteView bytes) const;
    bool escaped() const { return escaped_; }

    void clearLine();
    void clearEscape() { escaped_ = false; }
    void reset();

  private:
    void append(std::uint8_t byte);

    Bytes line_;
    std::uint64_t length_ = 0;
    bool escaped_ = false;
    bool complete_ = false;
};

}  // namespace qx
