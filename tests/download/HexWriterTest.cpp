/*
 * Tests hexText, which writes an image as Intel HEX data records of at most sixteen bytes followed
 * by an end record, and checks that parseHex reads random images of both memory sizes back
 * unchanged.
 */
#include "download/HexWriter.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "download/HexImage.h"

namespace qx {
namespace {

TEST(HexWriter, WritesRecordsOfSixteenBytesThenTheEnd) {
    Bytes image(18);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    // 18 bytes give one full record at 0 and a two-byte record at 0x0010.
    EXPECT_EQ(hexText(image),
              ":10000000F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF78\n"
              ":020010000001ED\n"
              ":00000001FF\n");
    EXPECT_EQ(hexText({}), ":00000001FF\n");
    // 0x10001 bytes exceed 16-bit addresses, so writing is refused.
    EXPECT_THROW(hexText(Bytes(0x10001)), std::length_error);
}

TEST(HexWriter, TheLoaderReadsBackEveryByte) {
    for (const auto& [size, pageSize] :
         {std::pair{kFlashSize, kFlashPageSize}, std::pair{kEepromSize, kEepromPageSize}}) {
        Bytes image(static_cast<std::size_t>(size));
        std::mt19937 rng(static_cast<unsigned>(size));
        for (std::uint8_t& b : image) {
            b = static_cast<std::uint8_t>(rng());
        }
        image.back() = 0x00;  // a last byte that differs from a blank one
        const HexImage read = parseHex(hexText(image), "written.hex", size, pageSize);
        EXPECT_EQ(read.bytes, image) << size;
        EXPECT_EQ(read.pages, size / pageSize) << size;
    }
}

}  // namespace
}  // namespace qx
