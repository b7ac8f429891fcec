#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link/Geometry.h"

namespace qx {

// The largest file read as a HEX image. The most long-winded layout of a full 7168-byte flash,
// one data byte per record, each after an address record, with CR LF, takes 7168 * 32 bytes =
// 224 KiB; this is 18 times that, and still read and checked in a fraction of a second.
inline constexpr std::size_t kMaxHexFileBytes = 4 * 1024 * 1024;
// The longest line kept. A record holds at most 255 data bytes, 521 characters in all; beyond
// this only trailing blanks are accepted, and they are not stored.
inline constexpr std::size_t kMaxHexLineBytes = 1024;

// A file name as messages show it: the bytes as given where they are printable UTF-8, and any
// other byte (a name in another encoding, a control character) as \xNN.
std::string shownFileName(std::string_view name);

// The file could not be opened at all. what() is "Cannot Open: " + the name as shown.
class OpenError : public std::runtime_error {
  public:
    explicit OpenError(std::string file);
    const std::string& file() const { return file_; }

  private:
    std::string file_;
};

// The file is not a HEX image we can send. what() is "<file>, line <n>: <reason>", or
// "<file>: <reason>" when the whole file is refused (line() is 0 then): not a regular file,
// or too large to be one. file() is the name as given, what() shows it.
class HexError : public std::runtime_error {
  public:
    HexError(std::string file, int line, std::string reason);
    HexError(std::string file, std::string reason);
    const std::string& file() const { return file_; }
    int line() const { return line_; }
    const std::string& reason() const { return reason_; }

  private:
    std::string file_;
    int line_;
    std::string reason_;
};

// The pages that hold `used` bytes from address 0: ceiling(used / pageSize).
constexpr int pageCount(int used, int pageSize) {
    return (used + pageSize - 1) / pageSize;
}

// One memory image as it will be sent: unset bytes are 0xFF, pages start at address 0.
struct HexImage {
    std::vector<std::uint8_t> bytes;  // imageSize bytes
    int used = 0;                     // highest address written + 1
    int pages = 0;                    // ceiling(used / pageSize), at least 1
};

// Reads Intel HEX text piece by piece, as it is read from a file, keeping at most one line of
// kMaxHexLineBytes. Throws HexError at the first line that is not part of a complete,
// consistent image inside imageSize bytes, so the rest of a bad file is never read; name is
// used in messages. Once it has thrown it takes nothing more.
class HexReader {
  public:
    HexReader(std::string name, int imageSize, int pageSize);  // sizes must be positive
    ~HexReader();
    HexReader(const HexReader&) = delete;
    HexReader& operator=(const HexReader&) = delete;

    // The next bytes of the text. Returns true once the end-of-file record has been read:
    // what follows it is ignored and need not be read.
    bool feed(std::string_view bytes);
    // At the end of the text: the image, or HexError for a file that ends too soon.
    HexImage finish();

  private:
    class Parser;
    std::unique_ptr<Parser> parser_;
};

// Reads a whole Intel HEX text at once, as HexReader does.
HexImage parseHex(std::string_view text, const std::string& name, int imageSize, int pageSize);

// Reads the named file, taking the name's bytes as they are. Throws OpenError when it cannot
// be opened or read; HexError when it is not a regular file (it is not opened at all, or
// opened without waiting, so a FIFO or a device never blocks), when it is larger than
// kMaxHexFileBytes (refused before it is read), and as HexReader for its content.
HexImage loadHex(const std::string& path, int imageSize, int pageSize);

// The firmware version word (version times ten) from EEPROM bytes 0 and 1, low byte first;
// 0 when there are fewer than two bytes.
std::uint16_t firmwareVersionOf(std::span<const std::uint8_t> eeprom);
inline std::uint16_t firmwareVersionOf(const HexImage& eeprom) {
    return firmwareVersionOf(std::span<const std::uint8_t>(eeprom.bytes));
}

}  // namespace qx
