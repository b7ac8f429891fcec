#pragma once

#include <filesystem>
#include <string>

#include "link/Geometry.h"

namespace qx::bench {

// Every download writes a full flash and a full EEPROM: page-start, the blocks and the write
// for each page.
inline constexpr int kCommands =
    kFlashPages * (1 + kFlashBlocks + 1) + kEepromPages * (1 + kEepromBlocks + 1);
static_assert(kCommands == 736);
// The step timer between the two finish frames, as our side runs it.
inline constexpr double kTickUs = 20000.0;

struct Images {
    std::string flash;
    std::string eeprom;          // as in the file
    std::string eepromWithMark;  // as the instrument must hold it: marker word 1 at bytes 2-3
};

// Bytes that vary from page to page, so that a page sent to the wrong address shows; firmware
// version 3.0.
Images makeImages();

// The images as QX.hex and QX.eep in dir. Throws Failure.
void writeImages(const Images& images, const std::filesystem::path& dir);

}  // namespace qx::bench
