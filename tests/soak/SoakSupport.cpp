/*
 * Helpers for the soak test: a whole number read from the environment with checking, the whole
 * content of a file as bytes, and the flash and EEPROM images that a successful download of the
 * sample files should leave.
 */
#include "tests/soak/SoakSupport.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "download/HexImage.h"
#include "link/Geometry.h"

namespace qx::soak {

long environmentNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol leaves end at the first character it could not parse, so trailing text such as "3x"
    // fails here, and so does a negative number.
    if (*end != '\0' || value < 0) {
        throw std::invalid_argument(std::string(name) + " is not a whole number: " + text);
    }
    return value;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty string, because the stream then yields no
    // characters.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Expected expectedMemories() {
    const HexImage flash = loadHex(QX_SAMPLES "/QX.hex", kFlashSize, kFlashPageSize);
    HexImage eeprom = loadHex(QX_SAMPLES "/QX.eep", kEepromSize, kEepromPageSize);
    // These bytes are set after loading, so the expected EEPROM matches what the unit holds rather
    // than the bare file.
    eeprom.bytes[2] = 1;  // the marker word the command line stores by default
    eeprom.bytes[3] = 0;
    return {std::string(flash.bytes.begin(), flash.bytes.end()),
            std::string(eeprom.bytes.begin(), eeprom.bytes.end())};
}

}  // namespace qx::soak
