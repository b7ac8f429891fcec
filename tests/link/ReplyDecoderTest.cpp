#include "link/ReplyDecoder.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

std::vector<Bytes> decodeWhole(const Bytes& in, ReplyDecoder& d) {
    std::vector<Bytes> lines;
    d.feed(in, [&](const Bytes& line) { lines.push_back(line); });
    return lines;
}

std::vector<Bytes> decodeByteByByte(const Bytes& in, ReplyDecoder& d) {
    std::vector<Bytes> lines;
    for (std::uint8_t b : in) {
        if (d.feed(b)) {
            lines.push_back(d.line());
        }
    }
    return lines;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> lines;
};

const Case kCases[] = {
    {"acknowledge", text("A\r"), {text("A")}},
    {"identification", text("IWRX\r"), {text("IWRX")}},
    {"escaped CR is data", {0x21, 0xF2, 0x0D}, {{0x0D}}},
    {"escaped bang is data", {0x21, 0xDE, 0x0D}, {text("!")}},
    {"lone CR is an empty line", {0x0D}, {{}}},
    {"IWRX then escaped CR", {'I', 'W', 'R', 'X', 0x21, 0xF2, 0x0D}, {{'I', 'W', 'R', 'X', 0x0D}}},
    {"two lines", text("A12\rN\r"), {text("A12"), text("N")}},
    {"escape of any byte", {0x21, 0x00, 0x21, 0xFF, 0x0D}, {{0xFF, 0x00}}},
    {"no line end, no line", text("IWR"), {}},
};

TEST(ReplyDecoder, LinesFedWholeByteByByteAndWithTrailingBytes) {
    for (const Case& c : kCases) {
        ReplyDecoder whole;
        EXPECT_EQ(decodeWhole(c.in, whole), c.lines) << c.name << " (whole)";
        ReplyDecoder single;
        EXPECT_EQ(decodeByteByByte(c.in, single), c.lines) << c.name << " (byte by byte)";

        // Trailing bytes of a next line neither change these lines nor leak into them.
        ReplyDecoder trailing;
        Bytes in = c.in;
        const Bytes tail = text("\rA");
        in.insert(in.end(), tail.begin(), tail.end());
        auto lines = decodeWhole(in, trailing);
        ASSERT_GE(lines.size(), c.lines.size()) << c.name;
        lines.resize(c.lines.size());
        EXPECT_EQ(lines, c.lines) << c.name << " (trailing)";
        EXPECT_EQ(trailing.line(), text("A")) << c.name;
    }
}

TEST(ReplyDecoder, ClearingResetsLineAndEscape) {
    ReplyDecoder d;
    d.feed(text("IW"), [](const Bytes&) {});
    d.feed(0x21);
    EXPECT_TRUE(d.escaped());
    d.clearEscape();
    d.clearLine();
    EXPECT_FALSE(d.feed(0xF2));  // no longer escaped: plain data, not a CR
    EXPECT_TRUE(d.feed(0x0D));
    EXPECT_EQ(d.line(), Bytes{0xF2});
}

}  // namespace
}  // namespace qx
