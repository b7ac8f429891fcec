/*
 * Decodes UTF-8 one character at a time, finds a character's terminal columns in two range tables,
 * and measures or cuts text by stepping through it with columnsAt. An undecodable byte counts as
 * one byte and one column.
 */
#include "link/Text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace qx {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// The ranges a terminal's wcwidth() gives two columns and none.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
// columnsOf checks this table before kWide.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

template <std::size_t N>
bool within(char32_t c, const Range (&ranges)[N]) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// The columns of what starts at text[at], and where the next starts: a character, or one byte
// that starts none.
std::size_t columnsAt(std::string_view text, std::size_t at, std::size_t& next) {
    const std::optional<Utf8Char> c = utf8At(text, at);
    // Advancing one byte here makes the width loops always progress on invalid input.
    if (!c) {
        next = at + 1;
        return 1;
    }
    next = at + c->length;
    return columnsOf(c->code);
}

}  // namespace

std::optional<Utf8Char> utf8At(std::string_view text, std::size_t at) {
    // Continuation bytes are read only after the length check below has confirmed they lie within
    // text.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return Utf8Char{lead, 1};
    }
    std::size_t length = 0;
    char32_t lowest = 0;  // below it the form is overlong
    char32_t code = 0;
    // 0xC0 and 0xC1 are left out because they can only start overlong forms, and leads from 0xF5
    // upward would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        code = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut short by the end of text is rejected.
    if (text.size() - at < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // For example, E2 82 AC: code 0x2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // This still catches what the lead ranges allow, such as E0 80 80 (0 below 0x800) or F4 90 80
    // 80 (0x110000).
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8Char{code, length};
}

bool isControl(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

std::size_t printableLengthAt(std::string_view text, std::size_t at) {
    const std::optional<Utf8Char> c = utf8At(text, at);
    // A control character, or no valid character, gives 0.
    return c && !isControl(c->code) ? c->length : 0;
}

std::size_t columnsOf(char32_t code) {
    return within(code, kZero) ? 0 : within(code, kWide) ? 2 : 1;
}

std::size_t displayWidth(std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t at = 0, next = 0; at < text.size(); at = next) {
        columns += columnsAt(text, at, next);
    }
    return columns;
}

std::string cutToWidth(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t at = 0, next = 0; at < text.size(); at = next) {
        const std::size_t width = columnsAt(text, at, next);
        // A wide character at used 3 with columns 4 is cut (3 + 2 > 4); a zero-width mark at used
        // == columns still fits, so it stays with its base character.
        if (used + width > columns) {
            return std::string(text.substr(0, at));
        }
        used += width;
    }
    return std::string(text);
}

void appendHexEscape(std::string& to, std::uint8_t byte) {
    char escaped[8];
    // "\\x" plus two hex digits and the NUL take 5 of the 8 chars.
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    to += escaped;
}

}  // namespace qx
