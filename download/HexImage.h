#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

inline constexpr int kFlashSize = 7168;
inline constexpr int kEepromSize = 512;
inline constexpr int kFlashPageSize = 64;
inline constexpr int kEepromPageSize = 32;

// The file could not be opened at all. what() is "Cannot Open: " + the name as given.
class OpenError : public std::runtime_error {
  public:
    explicit OpenError(std::string file);
    const std::string& file() const { return file_; }

  private:
    std::string file_;
};

// The file is not a HEX image we can send. what() is "<file>, line <n>: <reason>".
class HexError : public std::runtime_error {
  public:
    HexError(std::string file, int line, std::string reason);
    const std::string& file() const { return file_; }
    int line() const { return line_; }
    const std::string& reason() const { return reason_; }

  private:
    std::string file_;
    int line_;
    std::string reason_;
};

// One memory image as it will be sent: unset bytes are 0xFF, pages start at address 0.
struct HexImage {
    std::vector<std::uint8_t> bytes;  // imageSize bytes
    int used = 0;                     // highest address written + 1
    int pages = 0;                    // ceiling(used / pageSize), at least 1
};

// Reads Intel HEX text into an image of imageSize bytes. Throws HexError for any content
// that is not a complete, consistent image inside those bytes; name is used in messages.
HexImage parseHex(std::string_view text, const std::string& name, int imageSize, int pageSize);

// Reads the named file; throws OpenError when it cannot be opened, HexError as parseHex.
HexImage loadHex(const std::string& path, int imageSize, int pageSize);

// The firmware version word (version times ten) from EEPROM bytes 0 and 1, low byte first.
std::uint16_t firmwareVersionOf(const HexImage& eeprom);

}  // namespace qx
