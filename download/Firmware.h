#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/HexImage.h"

namespace qx {

// One image as every download sends it.
struct FirmwareImage {
    std::string file;    // the name as given; empty for an image made in memory
    HexImage image;      // the whole memory, 0xFF where no record sets a byte; pages from `used`
    std::string sha256;  // of its pages as sent, in order, whole, as 64 hex digits
};

// The firmware a download sends, loaded and checked once and then handed to every download
// (and to what is recorded of them): nothing reads a file after it. The EEPROM image is the
// one sent, with the marker word in bytes 2 and 3 unless that is 0; its hash is of those bytes.
struct Firmware {
    std::optional<FirmwareImage> flash;  // none: the EEPROM only
    FirmwareImage eeprom;
    std::uint16_t markerWord = 0;
    std::uint16_t version = 0;  // from EEPROM bytes 0 and 1 (firmwareVersionOf)
};

// Loads the flash file (unless none is given), then the EEPROM file, with loadHex: throws its
// OpenError or HexError for the first that fails, and the other is not read after it.
Firmware loadFirmware(const std::optional<std::string>& flashFile, const std::string& eepromFile,
                      std::uint16_t markerWord);

// Firmware from images in memory (tests, fuzzing, the benchmark): each image is made the size of
// its memory (cut, or filled with 0xFF) and its pages counted from `used`, as the machine
// counts them. The files' names are empty.
Firmware firmwareOf(std::optional<HexImage> flash, HexImage eeprom, std::uint16_t markerWord);

}  // namespace qx
