#include "link/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

TEST(Text, EachSequenceIsOneCharacterOrNone) {
    struct Case {
        std::string bytes;
        std::size_t length;  // 0: not a character
        char32_t code;
        bool printable;
        std::size_t columns;
    };
    const Case cases[] = {
        {"A", 1, 0x41, true, 1},
        {"\x1B", 1, 0x1B, false, 1},
        {"\x7F", 1, 0x7F, false, 1},
        {"\xC3\xBC", 2, 0xFC, true, 1},   // ü
        {"\xC2\x85", 2, 0x85, false, 1},  // a C1 control character
        {"\xC2\xA0", 2, 0xA0, true, 1},   // the first printable after them
        {"\xE2\x82\xAC", 3, 0x20AC, true, 1},
        {"\xE5\x9B\xBA", 3, 0x56FA, true, 2},  // 固, wide
        {"\xEF\xBC\xA1", 3, 0xFF21, true, 2},  // a fullwidth A
        {"\xCC\x88", 2, 0x0308, true, 0},      // a combining mark
        {"\xE2\x80\x8B", 3, 0x200B, true, 0},  // a zero-width space
        {"\xF0\x9F\x98\x80", 4, 0x1F600, true, 2},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, true, 1},  // the last there is
        // Not UTF-8: each byte is a mark of its own on a terminal.
        {"\x80", 0, 0, false, 1},              // a stray continuation byte
        {"\xC0\xAF", 0, 0, false, 2},          // an overlong '/'
        {"\xE0\x80\xAF", 0, 0, false, 3},      // the same in three bytes
        {"\xF0\x80\x80\xAF", 0, 0, false, 4},  // and in four
        {"\xED\xA0\x80", 0, 0, false, 3},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0, false, 4},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0, false, 4},
        {"\xFF", 0, 0, false, 1},
        {"\xE2\x82", 0, 0, false, 2},      // cut short
        {"\xE2\x41\x41", 0, 0, false, 3},  // a continuation that is not one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Where it stands in a text, with a character on either side.
        const std::string text = "x" + c.bytes + "x";
        const std::optional<Utf8Char> read = utf8At(text, 1);
        if (c.length == 0) {
            EXPECT_FALSE(read.has_value());
        } else {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->length, c.length);
            EXPECT_EQ(read->code, c.code);
            EXPECT_EQ(columnsOf(read->code), c.columns);
        }
        EXPECT_EQ(printableLengthAt(text, 1), c.printable ? c.length : 0);
        EXPECT_EQ(displayWidth(c.bytes), c.columns);
        EXPECT_EQ(displayWidth(text), c.columns + 2);
        // Alone, a sequence is not read past the text's end.
        EXPECT_EQ(utf8At(c.bytes, 0).has_value(), c.length > 0);
    }
}

TEST(Text, IsCutToAWidthBetweenCharacters) {
    struct Case {
        std::string text;
        std::size_t columns;
        std::string cut;
    };
    const std::string ue = "\xC3\xBC";            // 2 bytes
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes
    const std::string face = "\xF0\x9F\x98\x80";  // 4 bytes
    const Case cases[] = {
        {"ttyUSB0", 7, "ttyUSB0"},
        {"ttyUSB0", 3, "tty"},
        {"ttyUSB0", 0, ""},
        {"", 5, ""},
        {"Pr" + ue + "fung", 3, "Pr" + ue},
        {"Pr" + ue + "fung", 2, "Pr"},
        {euro + euro + euro, 2, euro + euro},
        // An emoji and a CJK character take two columns; one that does not fit is left out.
        {face + "x" + face, 1, ""},
        {face + "x" + face, 2, face},
        {face + "x" + face, 4, face + "x"},
        {face + "x" + face, 5, face + "x" + face},
        {"\xE5\x9B\xBA\xE4\xBB\xB6/QX.hex", 3, "\xE5\x9B\xBA"},  // the folder 固件
        {"\xE5\x9B\xBA\xE4\xBB\xB6/QX.hex", 4, "\xE5\x9B\xBA\xE4\xBB\xB6"},
        // A combining mark takes none: u and U+0308 are one column.
        {"u\xCC\x88x", 1, "u\xCC\x88"},
        // Bytes that are not UTF-8 are cut between, a column each.
        {"a\xFF\xFE", 2, "a\xFF"},
        {"\xE2\x82\xAC\xE2\x82", 2, "\xE2\x82\xAC\xE2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " to " + std::to_string(c.columns));
        EXPECT_EQ(cutToWidth(c.text, c.columns), c.cut);
        EXPECT_LE(displayWidth(cutToWidth(c.text, c.columns)), c.columns);
    }
    EXPECT_EQ(displayWidth("\xE5\x9B\xBA\xE4\xBB\xB6"), 4u);  // what a terminal gives 固件
    EXPECT_EQ(displayWidth("Pr" + ue + "fung"), 7u);
    EXPECT_EQ(displayWidth("\xFF\xFE"), 2u);  // bytes that are not UTF-8: a mark each
}

}  // namespace
}  // namespace qx
