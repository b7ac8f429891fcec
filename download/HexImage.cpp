#include "download/HexImage.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>

namespace qx {

OpenError::OpenError(std::string file) : std::runtime_error("Cannot Open: " + file), file_(file) {}

HexError::HexError(std::string file, int line, std::string reason)
    : std::runtime_error(file + ", line " + std::to_string(line) + ": " + reason),
      file_(std::move(file)),
      line_(line),
      reason_(std::move(reason)) {}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Offsets inside a record's decoded bytes: count, address high, address low, type, data...
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kMinRecordBytes = kHeaderBytes + 1;  // header and checksum

std::string hex(unsigned long long value, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, value);
    return buf;
}

std::optional<int> digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return std::nullopt;
}

std::string describeChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') {
        return "space";
    }
    if (c == '\t') {
        return "tab";
    }
    if (u >= 0x21 && u < 0x7F) {
        return std::string("character '") + c + "'";
    }
    return "byte " + hex(u, 2);
}

// Walks the text line by line; a line ends at CR LF, LF or a lone CR.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // The next line without its ending, or nullopt at the end of the text.
    std::optional<std::string_view> next() {
        if (pos_ >= text_.size()) {
            if (!endedWithTerminator_) {
                return std::nullopt;
            }
            // Count the (empty) position after a final line ending as one more line, so
            // that an error at the end of the file names the line after the last one.
            endedWithTerminator_ = false;
            ++number_;
            return std::nullopt;
        }
        ++number_;
        const std::size_t start = pos_;
        const std::size_t end = text_.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            pos_ = text_.size();
            endedWithTerminator_ = false;
            return text_.substr(start);
        }
        pos_ = end + 1;
        if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
            ++pos_;
        }
        endedWithTerminator_ = true;
        return text_.substr(start, end - start);
    }

    int number() const { return number_ == 0 ? 1 : number_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int number_ = 0;
    bool endedWithTerminator_ = false;
};

class Parser {
  public:
    Parser(const std::string& name, int imageSize, int pageSize)
        : name_(name),
          imageSize_(imageSize),
          pageSize_(pageSize),
          setOnLine_(static_cast<std::size_t>(imageSize), 0) {
        image_.bytes.assign(static_cast<std::size_t>(imageSize), 0xFF);
    }

    HexImage parse(std::string_view text) {
        if (text.starts_with(kByteOrderMark)) {
            text.remove_prefix(kByteOrderMark.size());
        }
        LineReader lines(text);
        while (auto line = lines.next()) {
            line_ = lines.number();
            if (handleLine(*line)) {
                return finish();
            }
        }
        line_ = lines.number();
        fail("file ends without an end-of-file record");
    }

  private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw HexError(name_, line_, reason);
    }

    // Returns true at the end-of-file record.
    bool handleLine(std::string_view line) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            return false;
        }
        if (line.front() != ':') {
            fail("line does not start with ':' (found " + describeChar(line.front()) + ")");
        }
        const std::vector<std::uint8_t> record = decode(line);
        const std::size_t count = record[0];
        if (record.size() != kMinRecordBytes + count) {
            fail("record length field says " + std::to_string(count) +
                 " data bytes but the line holds " +
                 std::to_string(record.size() - kMinRecordBytes));
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < record.size(); ++i) {
            sum += record[i];
        }
        const std::uint8_t expected = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
        if (expected != record.back()) {
            fail("checksum mismatch (expected " + hex(expected, 2) + ", found " +
                 hex(record.back(), 2) + ")");
        }
        const unsigned offset = record[1] * 256u + record[2];
        const std::uint8_t* data = record.data() + kHeaderBytes;
        switch (record[3]) {
            case 0x00:
                store(base_ + offset, data, count);
                return false;
            case 0x01:
                return true;
            case 0x02:
            case 0x04: {
                if (count != 2) {
                    fail("address record (type " + hex(record[3], 2) + ") must hold 2 bytes, not " +
                         std::to_string(count));
                }
                const unsigned long long value = data[0] * 256u + data[1];
                base_ = record[3] == 0x02 ? value << 4 : value << 16;
                return false;
            }
            case 0x03:
            case 0x05:
                // Start addresses mean nothing to a boot loader that always starts at 0.
                return false;
            default:
                fail("unknown record type " + hex(record[3], 2));
        }
    }

    std::vector<std::uint8_t> decode(std::string_view line) const {
        const std::string_view digits = line.substr(1);
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (!digitValue(digits[i])) {
                fail("invalid " + describeChar(digits[i]) + " at column " + std::to_string(i + 2));
            }
        }
        if (digits.size() % 2 != 0) {
            fail("odd number of hex digits in record");
        }
        if (digits.size() < 2 * kMinRecordBytes) {
            fail("record too short");
        }
        std::vector<std::uint8_t> bytes(digits.size() / 2);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(*digitValue(digits[2 * i]) * 16 +
                                                 *digitValue(digits[2 * i + 1]));
        }
        return bytes;
    }

    void store(unsigned long long address, const std::uint8_t* data, std::size_t count) {
        // Check the whole record first: an image is never written outside its bounds.
        const auto size = static_cast<unsigned long long>(imageSize_);
        for (std::size_t i = 0; i < count; ++i) {
            if (address + i >= size) {
                fail("data at address " + hex(address + i, 4) + " lies outside the " +
                     std::to_string(imageSize_) + "-byte image");
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = static_cast<std::size_t>(address + i);
            if (setOnLine_[at] != 0 && image_.bytes[at] != data[i]) {
                fail("address " + hex(at, 4) + " is given " + hex(data[i], 2) + " here but " +
                     hex(image_.bytes[at], 2) + " on line " + std::to_string(setOnLine_[at]));
            }
            if (setOnLine_[at] == 0) {
                setOnLine_[at] = line_;
            }
            image_.bytes[at] = data[i];
            image_.used = std::max(image_.used, static_cast<int>(at) + 1);
        }
    }

    HexImage finish() {
        if (image_.used == 0) {
            fail("file holds no data, only an end-of-file record");
        }
        image_.pages = (image_.used + pageSize_ - 1) / pageSize_;
        return std::move(image_);
    }

    const std::string& name_;
    int imageSize_;
    int pageSize_;
    HexImage image_;
    std::vector<int> setOnLine_;  // line that first set each byte, 0 while unset
    unsigned long long base_ = 0;
    int line_ = 1;
};

}  // namespace

HexImage parseHex(std::string_view text, const std::string& name, int imageSize, int pageSize) {
    if (imageSize <= 0 || pageSize <= 0) {
        throw std::invalid_argument("parseHex: image and page size must be positive");
    }
    return Parser(name, imageSize, pageSize).parse(text);
}

HexImage loadHex(const std::string& path, int imageSize, int pageSize) {
    // Binary: the bytes are taken as they are, with no line-end or charset conversion.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw OpenError(path);
    }
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw OpenError(path);  // e.g. a directory: it opens but cannot be read
    }
    return parseHex(text, path, imageSize, pageSize);
}

std::uint16_t firmwareVersionOf(const HexImage& eeprom) {
    if (eeprom.bytes.size() < 2) {
        return 0;
    }
    return static_cast<std::uint16_t>(eeprom.bytes[0] | eeprom.bytes[1] << 8);
}

}  // namespace qx
