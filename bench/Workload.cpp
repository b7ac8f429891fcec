/*
 * Builds the test images the same way on every run, from fixed seeds, and writes the flash and the
 * plain EEPROM image as hex text for the programs to download.
 */
#include "bench/Workload.h"

#include <fstream>

#include "bench/Failure.h"
#include "download/HexWriter.h"

namespace qx::bench {

namespace {

// Each byte takes bits 16 to 23 of a congruential state stepped once a byte, so a given seed
// always yields the same bytes.
std::string imageBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return bytes;
}

void writeHex(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << hexText(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // A file that failed to open also fails here, since the stream stays in its failed state.
    if (!out.flush()) {
        throw Failure("cannot write " + path.string());
    }
}

}  // namespace

Images makeImages() {
    Images images;
    images.flash = imageBytes(kFlashSize, 1);
    images.eeprom = imageBytes(kEepromSize, 2);
    images.eeprom[0] = 30;  // firmware version 3.0
    images.eeprom[1] = 0;
    images.eepromWithMark = images.eeprom;
    images.eepromWithMark[2] = 1;
    images.eepromWithMark[3] = 0;
    return images;
}

void writeImages(const Images& images, const std::filesystem::path& dir) {
    writeHex(dir / "QX.hex", images.flash);
    writeHex(dir / "QX.eep", images.eeprom);
}

}  // namespace qx::bench
