/*
 * Builds each command frame through its helper and compares it byte for byte with an expected
 * frame assembled by hand, then checks that buildFrame takes parameters up to the frame's capacity
 * and throws beyond it.
 */
#include "link/Frames.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qx {
namespace {

Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes bytesOf(const CommandFrame& f) {
    return Bytes(f.begin(), f.end());
}

TEST(Frames, EveryCommandByteForByte) {
    std::array<std::uint8_t, 16> data{};
    // The data counts up from 0xA0 to 0xAF, so a shifted, reversed or truncated copy shows in the
    // comparison.
    std::iota(data.begin(), data.end(), std::uint8_t{0xA0});
    const Bytes dataBytes(data.begin(), data.end());

    struct Case {
        const char* name;
        CommandFrame frame;
        Bytes expected;
    };
    // Each expected frame is four leading bytes, the parameters, then zeros up to 34 bytes in all:
    // block-load is 4 + 1 + 16 + 13. Addresses go low byte first: 5 * 64 = 320 = 0x0140 gives 0x40
    // 0x01, and 111 * 64 = 7104 = 0x1BC0 gives 0xC0 0x1B.
    const Case cases[] = {
        {"page-start", pageStartFrame(), concat({{0x44, 0x20, 0x4C, 0x4E}, zeros(30)})},
        {"block-load at 48", blockLoadFrame(48, data),
         concat({{0x44, 0x20, 0x4C, 0x42, 0x30}, dataBytes, zeros(13)})},
        {"block-load at 0", blockLoadFrame(0, data),
         concat({{0x44, 0x20, 0x4C, 0x42, 0x00}, dataBytes, zeros(13)})},
        {"flash-write page 5", flashWriteFrame(5 * 64),
         concat({{0x44, 0x20, 0x4C, 0x46, 0x40, 0x01}, zeros(28)})},
        {"EEPROM-write page 1", eepromWriteFrame(32),
         concat({{0x44, 0x20, 0x4C, 0x45, 0x20, 0x00}, zeros(28)})},
        {"flash-write last page", flashWriteFrame(111 * 64),
         concat({{0x44, 0x20, 0x4C, 0x46, 0xC0, 0x1B}, zeros(28)})},
        {"finish", finishFrame(), concat({{0x44, 0x20, 0x4C, 0x5A}, zeros(30)})},
    };
    for (const Case& c : cases) {
        // Checked first, so a wrongly built expectation stops the test instead of passing for a
        // faulty frame.
        ASSERT_EQ(c.expected.size(), kFrameSize) << c.name;
        EXPECT_EQ(bytesOf(c.frame), c.expected) << c.name;
    }
}

TEST(Frames, RefusesParametersThatDoNotFit) {
    const Bytes thirty(30, 0x11);
    // Thirty parameter bytes fill the frame after its four leading bytes exactly, the last one at
    // index 33; a thirty-first must throw.
    EXPECT_EQ(buildFrame(Command::BlockLoad, thirty)[33], 0x11);
    const Bytes thirtyOne(31, 0x11);
    EXPECT_THROW(buildFrame(Command::BlockLoad, thirtyOne), std::length_error);
}

}  // namespace
}  // namespace qx
