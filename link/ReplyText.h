#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/Bytes.h"

namespace qx {

// A reported reply shows at most this many of its bytes; the decoder keeps as many.
inline constexpr std::size_t kReportedBytes = 40;

// Bytes as text that is safe anywhere (a terminal, a message box, a log): printable ASCII as
// it is, every other byte and the backslash itself as \xNN.
std::string printableBytes(ByteView bytes);

// "Unexpected Response " and the line, printable; a line longer than kReportedBytes is cut there
// and its length follows ("... (102400 bytes)"). `line` may hold only the line's first bytes;
// `length` is the whole line's. The desktop box and the command line both show this text.
std::string unexpectedResponse(ByteView line, std::uint64_t length);

}  // namespace qx
