/*
 * Renders reply bytes as escaped text and builds the report for a line the decoder kept only in
 * part.
 */
#include "link/ReplyText.h"

#include <algorithm>

#include "link/ReplyDecoder.h"
#include "link/Text.h"

namespace qx {

// If the decoder kept fewer bytes, a report could show fewer than kReportedBytes of a long line.
static_assert(ReplyDecoder::kKeptBytes >= kReportedBytes,
              "the decoder keeps every byte a report shows");

std::string printableBytes(ByteView bytes) {
    std::string shown;
    shown.reserve(bytes.size());
    for (const std::uint8_t byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            appendHexEscape(shown, byte);
        }
    }
    return shown;
}

std::string unexpectedResponse(ByteView line, std::uint64_t length) {
    // For example, 40 kept bytes of a 102400-byte line show 40 bytes and "... (102400 bytes)"; a
    // 12-byte line shows 12 bytes and no suffix.
    const std::size_t wanted =
        length < kReportedBytes ? static_cast<std::size_t>(length) : kReportedBytes;
    const std::size_t shown = std::min(line.size(), wanted);
    std::string text = "Unexpected Response " + printableBytes(line.first(shown));
    if (length > shown) {
        text += "... (" + std::to_string(length) + " bytes)";
    }
    return text;
}

}  // namespace qx
