/*
 * Checks ReplyDecoder, which turns a byte stream into CR-ended lines, with 0x21 as an escape that
 * makes the next byte data. Each table case is fed three ways: whole through the callback form of
 * feed, byte by byte through the form that returns true at a line end, and with the start of a
 * further line appended. The long cases check that only a bounded prefix is stored while length()
 * and lineIs() still go by the whole line. The decoder keeps its escape and line state between
 * calls, which the byte-by-byte path and the clearing test rely on.
 */
#include "link/ReplyDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qx {
namespace {

// Collects every line the callback hands over during one feed call, in order.
std::vector<Bytes> decodeWhole(const Bytes& in, ReplyDecoder& d) {
    std::vector<Bytes> lines;
    d.feed(in, [&](const Bytes& line) { lines.push_back(line); });
    return lines;
}

// line() is read right after the byte that completes it, before a further byte can start a new
// line.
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

// The escape turns 0x21 then 0xF2 into data byte 0x0D and 0x21 then 0xDE into '!', so neither ends
// the line. A CR with nothing before it still yields one empty line, and bytes with no CR yield
// none.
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
        // "\rA" ends any open line and opens one that never ends. For example, "IWR" becomes the
        // line "IWR", and line() afterwards still shows the unfinished "A".
        Bytes in = c.in;
        const Bytes tail = text("\rA");
        in.insert(in.end(), tail.begin(), tail.end());
        auto lines = decodeWhole(in, trailing);
        // ASSERT_GE allows for the extra empty line the added CR makes when the case already ended
        // with one, as "A\r" then "\r" does.
        ASSERT_GE(lines.size(), c.lines.size()) << c.name;
        lines.resize(c.lines.size());
        EXPECT_EQ(lines, c.lines) << c.name << " (trailing)";
        EXPECT_EQ(trailing.line(), text("A")) << c.name;
    }
}

TEST(ReplyDecoder, LongLinesKeepTheirMeaningInBoundedStorage) {
    const Bytes kIdentification = text("IWRX");
    // 1 << 20 is 1048576 bytes, far beyond the kept prefix.
    const std::size_t kMiB = 1 << 20;
    struct LongCase {
        const char* name;
        Bytes in;  // without its CR
        std::uint8_t first;
        std::uint64_t length;
        bool identifies;
    };
    Bytes identificationAndMore = kIdentification;
    // Resizing keeps "IWRX" at the front and pads with 'X' to 1 MiB, so the kept prefix begins
    // like the identification while the full line is not it.
    identificationAndMore.resize(kMiB, 'X');
    // The 40th byte kept is an escaped CR; the escaped bytes after it count as one each.
    Bytes escapedAtTheEdge(39, 'x');
    // 39 plain bytes plus three escaped-CR pairs make 45 input bytes that decode to 42, the length
    // the case expects.
    for (int i = 0; i < 3; ++i) {
        escapedAtTheEdge.insert(escapedAtTheEdge.end(), {0x21, 0xF2});
    }
    const LongCase cases[] = {
        {"1 MiB of A", Bytes(kMiB, 'A'), 'A', kMiB, false},
        {"IWRX and 1 MiB more", identificationAndMore, 'I', kMiB, false},
        {"IWRX and one letter", text("IWRXY"), 'I', 5, false},
        {"IWRX", kIdentification, 'I', 4, true},
        {"escapes at the edge", escapedAtTheEdge, 'x', 42, false},
    };
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool byteByByte : {false, true}) {
            ReplyDecoder d;
            Bytes in = c.in;
            in.push_back(0x0D);
            int lines = 0;
            if (byteByByte) {
                for (std::uint8_t b : in) {
                    lines += d.feed(b) ? 1 : 0;
                }
            } else {
                d.feed(in, [&](const Bytes&) { ++lines; });
            }
            EXPECT_EQ(lines, 1);
            EXPECT_EQ(d.line().front(), c.first);
            EXPECT_EQ(d.length(), c.length);
            // lineIs depends on the whole line: "IWRXY" and the 1 MiB line do not match although
            // both begin with "IWRX".
            EXPECT_EQ(d.lineIs(kIdentification), c.identifies);
            EXPECT_EQ(d.line().size(), std::min<std::uint64_t>(c.length, ReplyDecoder::kKeptBytes));
            // All the storage it took, however long the line.
            EXPECT_LE(d.line().capacity(), ReplyDecoder::kKeptBytes);
        }
    }

    // Fed without its CR, the line is still open, yet line() already shows the kept bytes ending
    // in an escaped CR; the next CR then closes it.
    ReplyDecoder edge;
    edge.feed(escapedAtTheEdge, [](const Bytes&) {});
    EXPECT_EQ(edge.line().back(), 0x0D);
    EXPECT_TRUE(edge.feed(0x0D));
    // The next line starts empty, with nothing of the long one.
    EXPECT_TRUE(edge.feed(0x0D));
    EXPECT_EQ(edge.length(), 0u);
    EXPECT_TRUE(edge.line().empty());
}

// A pending escape from 0x21 would turn the next 0xF2 into data 0x0D. After clearEscape and
// clearLine, 0xF2 is plain data and "IW" is gone from the line.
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
