/*
 * Checks unexpectedResponse, which renders the bytes a decoder kept plus the line's full length as
 * a one-line report. Printable ASCII is shown as is, while other bytes and the backslash become
 * \xHH, and a "... (N bytes)" tail follows when the line was longer than the 40 bytes shown.
 */
#include "link/ReplyText.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(ReplyText, UnexpectedResponsesAreShownPrintableAndShortened) {
    const std::string forty(40, 'X');
    struct Case {
        Bytes line;  // what the decoder kept
        std::uint64_t length;
        std::string shown;
    };
    // 0x7E is the last byte shown as itself and 0x7F the first escaped. The same 40 bytes get no
    // tail with length 40 but get one with length 102400, so the tail follows the length, not the
    // size of the kept bytes.
    const Case cases[] = {
        {text("X"), 1, "Unexpected Response X"},
        {{}, 0, "Unexpected Response "},
        {{0x0D}, 1, "Unexpected Response \\x0D"},
        {text("a\\b\x1B[2J"), 7, "Unexpected Response a\\x5Cb\\x1B[2J"},
        {{0x7E, 0x7F, 0x80, 0xFF}, 4, "Unexpected Response ~\\x7F\\x80\\xFF"},
        {text(forty), 40, "Unexpected Response " + forty},
        {text(forty + "Y"), 41, "Unexpected Response " + forty + "... (41 bytes)"},
        {text(forty), 102400, "Unexpected Response " + forty + "... (102400 bytes)"},
        {text(forty), 5000000000ULL, "Unexpected Response " + forty + "... (5000000000 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unexpectedResponse(c.line, c.length), c.shown);
    }
    // At most 40 bytes of the line, each at most four characters: the report stays short.
    std::string escaped;
    for (int i = 0; i < 40; ++i) {
        escaped += "\\xFF";
    }
    // 40 bytes at four characters each give 160 characters, plus the prefix and a tail with 1u <<
    // 30 = 1073741824.
    EXPECT_EQ(unexpectedResponse(Bytes(40, 0xFF), 1u << 30),
              "Unexpected Response " + escaped + "... (1073741824 bytes)");
}

}  // namespace
}  // namespace qx
