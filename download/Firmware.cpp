/*
 * Builds the Firmware a download sends from HEX images. Each image is padded with 0xFF to its
 * memory's size and its pages are counted from `used`. Its SHA-256 covers exactly the pages sent,
 * padding included. loadFirmware reads the files and firmwareOf takes images in memory; both go
 * through assembled.
 */
#include "download/Firmware.h"

#include <algorithm>
#include <span>
#include <utility>

#include "download/Sha256.h"
#include "link/Geometry.h"

namespace qx {

namespace {

FirmwareImage imageOf(std::string file, HexImage image, int memorySize, int pageSize) {
    image.bytes.resize(static_cast<std::size_t>(memorySize), 0xFF);
    // The clamp keeps a `used` past the memory's end from counting pages beyond the memory.
    image.pages = pageCount(std::clamp(image.used, 0, memorySize), pageSize);
    const auto sent = std::span<const std::uint8_t>(image.bytes)
                          .first(static_cast<std::size_t>(image.pages * pageSize));
    std::string sha256 = sha256Hex(sent);
    return {std::move(file), std::move(image), std::move(sha256)};
}

Firmware assembled(std::optional<std::string> flashFile, std::optional<HexImage> flash,
                   std::string eepromFile, HexImage eeprom, std::uint16_t markerWord) {
    Firmware firmware;
    firmware.markerWord = markerWord;
    if (flash) {
        firmware.flash = imageOf(flashFile.value_or(std::string()), std::move(*flash), kFlashSize,
                                 kFlashPageSize);
    }
    // The EEPROM is padded first, so the version read and the marker bytes act on the full-size
    // image.
    eeprom.bytes.resize(kEepromSize, 0xFF);
    // The version is the file's; the marker word sits after it and is what gets sent.
    firmware.version = firmwareVersionOf(eeprom);
    // The word goes low byte first: 0x1234 puts 0x34 in byte 2 and 0x12 in byte 3.
    if (markerWord != 0) {
        eeprom.bytes[2] = static_cast<std::uint8_t>(markerWord & 0xFF);
        eeprom.bytes[3] = static_cast<std::uint8_t>(markerWord >> 8);
    }
    firmware.eeprom =
        imageOf(std::move(eepromFile), std::move(eeprom), kEepromSize, kEepromPageSize);
    return firmware;
}

}  // namespace

Firmware loadFirmware(const std::optional<std::string>& flashFile, const std::string& eepromFile,
                      std::uint16_t markerWord) {
    std::optional<HexImage> flash;
    if (flashFile) {
        flash = loadHex(*flashFile, kFlashSize, kFlashPageSize);
    }
    HexImage eeprom = loadHex(eepromFile, kEepromSize, kEepromPageSize);
    return assembled(flashFile, std::move(flash), eepromFile, std::move(eeprom), markerWord);
}

Firmware firmwareOf(std::optional<HexImage> flash, HexImage eeprom, std::uint16_t markerWord) {
    // The empty names mark images made in memory.
    return assembled(std::nullopt, std::move(flash), std::string(), std::move(eeprom), markerWord);
}

}  // namespace qx
