#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// Names, statuses and reports reach a terminal, a message box or a JSON line as bytes that may
// be in any encoding; these read them as UTF-8 where they are, and say what to do with the rest.

struct Utf8Char {
    char32_t code;
    std::size_t length;  // bytes, 1 to 4
};

// The character whose UTF-8 sequence starts at text[at] (at < text.size()); none where no valid
// one does: a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short.
std::optional<Utf8Char> utf8At(std::string_view text, std::size_t at);

// C0 and C1 control characters and DEL: what a terminal acts on instead of showing.
bool isControl(char32_t code);

// The length of the UTF-8 sequence of one printable character at text[at]; 0 where there is
// none (an invalid byte, a control character).
std::size_t printableLengthAt(std::string_view text, std::size_t at);

// The columns a terminal gives a character, as its wcwidth() does: two for East Asian wide and
// fullwidth characters and emoji, none for combining marks and zero-width characters, one for
// every other (a control character included: what is shown has them escaped by then).
std::size_t columnsOf(char32_t code);

// The columns text takes on a terminal. A byte that is not valid UTF-8 takes one, as the
// terminal shows a mark for it.
std::size_t displayWidth(std::string_view text);

// The longest start of text that takes at most columns, cut between characters (never inside a
// UTF-8 sequence).
std::string cutToWidth(std::string_view text, std::size_t columns);

// Appends "\xNN", the form every message gives a byte it cannot show as it is.
void appendHexEscape(std::string& to, std::uint8_t byte);

}  // namespace qx
