/*
 * Feeds byte sequences to the simulated instrument's receive() and checks the reply chunks it
 * returns, the protocol violations it records, its flash and EEPROM contents and its counters. The
 * helpers build pages from a page-start frame and block-load frames whose data counts up, so every
 * written byte can be checked by its address. The cases cover a whole session however it is
 * chunked, finish frames that do not end a download, one case per broken rule, and the refuse,
 * silence, escaped-tail and split faults.
 */
#include "sim/Instrument.h"

#include <gtest/gtest.h>

#include <numeric>

#include "link/Frames.h"
#include "link/ReplyDecoder.h"
#include "tests/support/Bytes.h"

namespace qx::sim {
namespace {

using test::bytesOf;
using test::concat;

// Each accepted frame's answer: 'A' and the line end.
const Bytes kAckLine{0x41, 0x0D};

Bytes block(std::uint8_t offset, std::uint8_t first) {
    // Sixteen bytes counting up from first and wrapping at 256, sent as one block-load at the
    // given offset; block(16, 16) carries 16 to 31.
    std::array<std::uint8_t, 16> data{};
    std::iota(data.begin(), data.end(), first);
    return bytesOf(blockLoadFrame(offset, data));
}

// Page-start and the blocks at the given offsets, data first, first + 1, ...
Bytes page(std::initializer_list<std::uint8_t> offsets, std::uint8_t first = 0) {
    Bytes out = bytesOf(pageStartFrame());
    for (std::uint8_t o : offsets) {
        // A block's data starts at first + its offset, so the page's bytes count on across blocks:
        // page({0, 16, 32, 48}) carries 0 to 63.
        const Bytes b = block(o, static_cast<std::uint8_t>(first + o));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Four blocks make a 64-byte flash page and two a 32-byte EEPROM page; the session below writes
// them at 128 and 480, giving 0 to 63 at flash 128 to 191 and 0 to 31 at EEPROM 480 to 511.
const Bytes kFlashPage = page({0, 16, 32, 48});
const Bytes kEepromPage = page({0, 16});

TEST(Instrument, ProbeThenBootLoaderThenAPageInAnyChunking) {
    const Bytes session = concat({{kProbeByte, kBootByte},
                                  bytesOf(raw::kS0),
                                  bytesOf(raw::kE0),
                                  bytesOf(finishFrame()),
                                  kFlashPage,
                                  bytesOf(flashWriteFrame(128)),
                                  kEepromPage,
                                  bytesOf(eepromWriteFrame(480)),
                                  bytesOf(finishFrame()),
                                  bytesOf(finishFrame())});
    Bytes expectedReplies{'I', 'W', 'R', 'X', 0x0D};
    // Only the page frames are acknowledged: six for the flash page (page-start, four blocks,
    // write) and four for the EEPROM page; the probe gets its 'IWRX' line, and the boot byte, the
    // raw commands and the finish frames add nothing.
    for (int i = 0; i < 6 + 4; ++i) {
        expectedReplies.insert(expectedReplies.end(), kAckLine.begin(), kAckLine.end());
    }
    // The whole session at once, one byte per call and seven bytes per call, so frames split
    // across calls must be put back together with identical replies.
    for (std::size_t chunk : {session.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        Instrument m;
        Bytes replies;
        for (std::size_t i = 0; i < session.size(); i += chunk) {
            const auto n = std::min(chunk, session.size() - i);
            const Bytes r = concat(m.receive(ByteView(session).subspan(i, n)));
            replies.insert(replies.end(), r.begin(), r.end());
        }
        EXPECT_EQ(replies, expectedReplies);
        // The streamed message is built only when the check fails, so front() is reached only when
        // a violation exists.
        EXPECT_TRUE(m.violations().empty()) << m.violations().front();
        EXPECT_TRUE(m.inBootLoader());
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(m.flash()[128 + i], i) << i;
        }
        // The bytes on either side of the written page keep the erased value 0xFF.
        EXPECT_EQ(m.flash()[127], 0xFF);
        EXPECT_EQ(m.flash()[192], 0xFF);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(m.eeprom()[480 + i], i) << i;
        }
        EXPECT_EQ(m.eeprom()[479], 0xFF);
        EXPECT_EQ(m.flashPagesWritten(), 1);
        EXPECT_EQ(m.eepromPagesWritten(), 1);
        // Raw commands are not counted as frames: one early finish, six and four page frames and
        // the two closing finish frames make 13.
        EXPECT_EQ(m.framesReceived(), 1 + 6 + 4 + 2);
        EXPECT_EQ(m.finishFrames(), 3);
        EXPECT_TRUE(m.downloadEnded());
    }
}

TEST(Instrument, EntryFinishFramesAreNoDownloadEnd) {
    Instrument m;
    m.enterBootLoader();
    for (int i = 0; i < 3; ++i) {
        // Finish frames before any page has been written get no reply and leave downloadEnded()
        // false; only the finish after a written page sets it.
        EXPECT_TRUE(m.receive(finishFrame()).empty());  // never answered
    }
    m.receive(concat({kFlashPage, bytesOf(flashWriteFrame(0))}));
    EXPECT_FALSE(m.downloadEnded());
    m.receive(finishFrame());
    EXPECT_TRUE(m.downloadEnded());
    // A second download's first page makes it unfinished again.
    m.receive(concat({kFlashPage, bytesOf(flashWriteFrame(64))}));
    EXPECT_FALSE(m.downloadEnded());
}

TEST(Instrument, RecordsEveryProtocolViolation) {
    Bytes padded = bytesOf(pageStartFrame());
    // The expected messages below show bytes 1 to 3 of the page-start frame, with the changed byte
    // in place.
    padded[20] = 1;
    Bytes badHeader = bytesOf(pageStartFrame());
    badHeader[1] = 0x21;
    Bytes unknownCode = bytesOf(pageStartFrame());
    unknownCode[3] = 'Q';
    const struct {
        const char* name;
        bool boot;
        Bytes bytes;
        const char* violation;
    } cases[] = {
        {"frame before Z", false, bytesOf(pageStartFrame()), "frame before Z"},
        {"raw command before Z", false, bytesOf(raw::kS0), "raw command before Z"},
        {"flash page missing a block", true,
         concat({page({0, 16, 48}), bytesOf(flashWriteFrame(0))}),
         "flash-write at 0 without all its blocks"},
        {"flash write misaligned", true, concat({kFlashPage, bytesOf(flashWriteFrame(32))}),
         "flash-write misaligned at 32"},
        {"flash write outside", true, concat({kFlashPage, bytesOf(flashWriteFrame(7168))}),
         "flash-write outside memory at 7168"},
        {"EEPROM write outside", true, concat({kEepromPage, bytesOf(eepromWriteFrame(512))}),
         "EEPROM-write outside memory at 512"},
        {"EEPROM write misaligned", true, concat({kEepromPage, bytesOf(eepromWriteFrame(16))}),
         "EEPROM-write misaligned at 16"},
        {"EEPROM page with a flash block", true,
         concat({page({0, 16, 32}), bytesOf(eepromWriteFrame(0))}),
         "EEPROM-write at 0 with a block beyond its page"},
        {"block without page-start", true, block(0, 0),
         "block-load at offset 0 without page-start"},
        {"block offset", true, concat({bytesOf(pageStartFrame()), block(8, 0)}),
         "block-load at offset 8"},
        {"padding", true, padded, "non-zero padding in frame LN"},
        {"header", true, badHeader, "malformed frame 0x21 0x4C 0x4E"},
        {"code", true, unknownCode, "malformed frame 0x20 0x4C 0x51"},
        {"raw", true, {0x53, 0x05}, "unknown raw command 0x53 0x05"},
        {"stray byte", true, {0x41}, "unexpected byte 0x41 between commands"},
    };
    // A fresh instrument per case, and exactly one violation is expected, so a broken rule is
    // reported once. The numbers show the sizes: flash writes at 0, 64 and 128 pass but 32 is
    // misaligned and 7168 is outside; EEPROM 480 passes but 16 is misaligned and 512 is outside.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instrument m;
        if (c.boot) {
            m.enterBootLoader();
        }
        m.receive(c.bytes);
        EXPECT_EQ(m.violations(), std::vector<std::string>{c.violation});
        // Nothing that broke a rule reached the memories.
        EXPECT_EQ(m.flashPagesWritten() + m.eepromPagesWritten(), 0);
    }
}

TEST(Instrument, RefusalAndSilenceLeaveThePageToBeSentAgain) {
    // Each of the page's six frames is refused.
    const Bytes refusals = concat(std::vector<Bytes>(6, Bytes{'N', 0x0D}));
    // With refuse at 1.0 each of the six frames gets 'N' and the line end; with silence at 1.0
    // none gets a reply. Either way no page is written, and a fault is not a violation.
    for (const auto& [faults, replies] :
         {std::pair{Faults{.refuse = 1.0}, refusals}, std::pair{Faults{.silence = 1.0}, Bytes()}}) {
        Instrument m(faults);
        m.enterBootLoader();
        EXPECT_EQ(concat(m.receive(concat({kFlashPage, bytesOf(flashWriteFrame(0))}))), replies);
        EXPECT_EQ(m.flashPagesWritten(), 0);
        EXPECT_TRUE(m.violations().empty());
    }
}

TEST(Instrument, EscapedTailAndSplitRepliesStillDecodeToAnAck) {
    // Both faults always apply, with a fixed seed; the one reply comes back in two chunks.
    Instrument m(Faults{.escapedTail = 1.0, .split = 1.0, .seed = 3});
    m.enterBootLoader();
    const auto chunks = m.receive(pageStartFrame());
    ASSERT_EQ(chunks.size(), 2u);
    ReplyDecoder decoder;
    std::vector<Bytes> lines;
    // The joined chunks go to the decoder in one call; the single line it yields is the
    // acknowledge line followed by 0x21.
    decoder.feed(concat(chunks), [&](const Bytes& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<Bytes>{{0x41, 0x0D, 0x21}}));
}

}  // namespace
}  // namespace qx::sim
