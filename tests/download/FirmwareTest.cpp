#include "download/Firmware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "download/Sha256.h"
#include "link/Bytes.h"
#include "link/Geometry.h"

namespace qx {
namespace {

const std::string kSamples = QX_SAMPLES;
const std::string kFlash = kSamples + "/QX.hex";
const std::string kEeprom = kSamples + "/QX.eep";

std::string hashOf(std::string_view text) {
    return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The published test vectors: one block, padding that spills into a second block, many blocks.
TEST(Sha256, KnownVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(hashOf(c.message), c.digest);
    }
}

// The hash is of the pages as sent: whole pages, 0xFF where no record sets a byte, the EEPROM
// with the marker word in bytes 2 and 3 (unless 0), the version the file's own.
TEST(Firmware, LoadsBothImagesWithTheirPagesAndHashesAsSent) {
    const HexImage flashFile = loadHex(kFlash, kFlashSize, kFlashPageSize);
    const HexImage eepromFile = loadHex(kEeprom, kEepromSize, kEepromPageSize);
    for (const std::uint16_t marker : {std::uint16_t{0}, std::uint16_t{0x0201}}) {
        SCOPED_TRACE(marker);
        const Firmware firmware = loadFirmware(kFlash, kEeprom, marker);
        ASSERT_TRUE(firmware.flash);
        EXPECT_EQ(firmware.flash->file, kFlash);
        EXPECT_EQ(firmware.flash->image.used, 1218);
        EXPECT_EQ(firmware.flash->image.pages, 20);
        EXPECT_EQ(firmware.flash->image.bytes, flashFile.bytes);
        EXPECT_EQ(firmware.flash->sha256,
                  sha256Hex(std::span(flashFile.bytes).first(20 * kFlashPageSize)));

        Bytes sent = eepromFile.bytes;
        if (marker != 0) {
            sent[2] = 0x01;
            sent[3] = 0x02;
        }
        EXPECT_EQ(firmware.eeprom.file, kEeprom);
        EXPECT_EQ(firmware.eeprom.image.used, 40);
        EXPECT_EQ(firmware.eeprom.image.pages, 2);
        EXPECT_EQ(firmware.eeprom.image.bytes, sent);
        EXPECT_EQ(firmware.eeprom.sha256, sha256Hex(std::span(sent).first(2 * kEepromPageSize)));
        EXPECT_EQ(firmware.markerWord, marker);
        EXPECT_EQ(firmware.version, 30);
    }
    EXPECT_NE(loadFirmware(kFlash, kEeprom, 0).eeprom.sha256,
              loadFirmware(kFlash, kEeprom, 1).eeprom.sha256);
    EXPECT_FALSE(loadFirmware(std::nullopt, kEeprom, 1).flash);
}

// A file that does not load fails as the loader fails on it, word for word: the messages are
// what the user reads.
TEST(Firmware, FailsAsTheLoaderDoesOnTheFirstFileThatDoesNotLoad) {
    const auto dir = std::filesystem::path(testing::TempDir());
    const std::string truncated = (dir / "qx_firmware_truncated.eep").string();
    const std::string missing = (dir / "qx_firmware_missing.hex").string();
    std::ofstream(truncated, std::ios::binary) << ":020000001E00E0\n";
    std::filesystem::remove(missing);
    struct Case {
        std::optional<std::string> flash;
        std::string eeprom;
        std::string failing;
        int imageSize;
        int pageSize;
    };
    const Case cases[] = {
        {missing, kEeprom, missing, kFlashSize, kFlashPageSize},         // the flash first
        {missing, truncated, missing, kFlashSize, kFlashPageSize},       // and only it
        {kFlash, truncated, truncated, kEepromSize, kEepromPageSize},    // the EEPROM after it
        {std::nullopt, missing, missing, kEepromSize, kEepromPageSize},  // no flash: the EEPROM
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        std::string expected;
        try {
            loadHex(c.failing, c.imageSize, c.pageSize);
        } catch (const std::exception& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        try {
            loadFirmware(c.flash, c.eeprom, 1);
            ADD_FAILURE() << "loaded";
        } catch (const OpenError& e) {
            EXPECT_EQ(e.file(), c.failing);
            EXPECT_EQ(e.what(), expected);
        } catch (const HexError& e) {
            EXPECT_EQ(e.file(), c.failing);
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// Images made in memory are shaped as the loader shapes them.
TEST(Firmware, ImagesInMemoryTakeTheMemorysSizeAndPagesFromTheirUse) {
    HexImage eeprom;
    eeprom.bytes = {0x23, 0x00};
    eeprom.used = 33;
    eeprom.pages = 7;  // not believed
    const Firmware firmware = firmwareOf(std::nullopt, eeprom, 0);
    EXPECT_FALSE(firmware.flash);
    EXPECT_EQ(firmware.eeprom.image.bytes.size(), static_cast<std::size_t>(kEepromSize));
    EXPECT_EQ(firmware.eeprom.image.bytes[2], 0xFF);
    EXPECT_EQ(firmware.eeprom.image.pages, 2);
    EXPECT_EQ(firmware.version, 0x23);
    EXPECT_TRUE(firmware.eeprom.file.empty());
}

}  // namespace
}  // namespace qx
