#include "download/HexImage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#ifdef _WIN32
#include <filesystem>
#include <fstream>

#include "download/FilePath.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "link/Text.h"

namespace qx {

std::string shownFileName(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    std::size_t at = 0;
    while (at < name.size()) {
        const std::size_t length = printableLengthAt(name, at);
        if (length > 0) {
            shown.append(name.substr(at, length));
            at += length;
        } else {
            appendHexEscape(shown, static_cast<std::uint8_t>(name[at]));
            ++at;
        }
    }
    return shown;
}

OpenError::OpenError(std::string file)
    : std::runtime_error("Cannot Open: " + shownFileName(file)), file_(std::move(file)) {}

HexError::HexError(std::string file, int line, std::string reason)
    : std::runtime_error(shownFileName(file) + ", line " + std::to_string(line) + ": " + reason),
      file_(std::move(file)),
      line_(line),
      reason_(std::move(reason)) {}

HexError::HexError(std::string file, std::string reason)
    : std::runtime_error(shownFileName(file) + ": " + reason),
      file_(std::move(file)),
      line_(0),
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

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string tooLarge(const std::string& size) {
    return "too large to be a HEX image (" + size + " bytes; the limit is " +
           std::to_string(kMaxHexFileBytes / (1024 * 1024)) + " MiB)";
}

}  // namespace

// Splits the text into lines as it comes (a line ends at CR LF, LF or a lone CR, also across
// two pieces) and checks each line as soon as it is complete.
class HexReader::Parser {
  public:
    Parser(std::string name, int imageSize, int pageSize)
        : name_(std::move(name)),
          imageSize_(imageSize),
          pageSize_(pageSize),
          setOnLine_(static_cast<std::size_t>(imageSize), 0) {
        image_.bytes.assign(static_cast<std::size_t>(imageSize), 0xFF);
        text_.reserve(kMaxHexLineBytes);
    }

    bool feed(std::string_view bytes) {
        std::size_t pos = 0;
        while (!ended_ && pos < bytes.size()) {
            if (afterCr_) {
                afterCr_ = false;
                if (bytes[pos] == '\n') {
                    ++pos;  // the LF of a CR LF split between two pieces
                    continue;
                }
            }
            const std::size_t end = bytes.find_first_of("\r\n", pos);
            if (end == std::string_view::npos) {
                append(bytes.substr(pos));
                break;
            }
            append(bytes.substr(pos, end - pos));
            afterCr_ = bytes[end] == '\r';
            pos = end + 1;
            ended_ = endLine();
        }
        return ended_;
    }

    HexImage finish() {
        if (!ended_ && !handleLine(currentLine())) {
            // The position after a final line ending counts as one more line, so that the
            // error names the line after the last one.
            fail("file ends without an end-of-file record");
        }
        if (image_.used == 0) {
            fail("file holds no data, only an end-of-file record");
        }
        image_.pages = pageCount(image_.used, pageSize_);
        return std::move(image_);
    }

  private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw HexError(name_, lineNumber_, reason);
    }

    // The line so far, without a byte-order mark at the start of the file.
    std::string_view currentLine() const {
        std::string_view line = text_;
        if (lineNumber_ == 1 && line.starts_with(kByteOrderMark)) {
            line.remove_prefix(kByteOrderMark.size());
        }
        return line;
    }

    // Keeps up to kMaxHexLineBytes of a line; past that only blanks may follow, as they may
    // after any record, and they are dropped.
    void append(std::string_view part) {
        if (!full_) {
            const std::size_t room = kMaxHexLineBytes - text_.size();
            text_.append(part.substr(0, room));
            if (part.size() <= room) {
                return;
            }
            part.remove_prefix(room);
            full_ = true;
        }
        for (const char c : part) {
            if (!isBlank(c)) {
                tooLong();
            }
        }
    }

    // A line that goes on past the bound: its first bad character if the part kept has one
    // (the same error as for a short line), else its length.
    [[noreturn]] void tooLong() const {
        const std::string_view line = currentLine();
        if (line.front() != ':') {
            fail("line does not start with ':' (found " + describeChar(line.front()) + ")");
        }
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (!digitValue(line[i])) {
                fail("invalid " + describeChar(line[i]) + " at column " + std::to_string(i + 1));
            }
        }
        fail("line longer than " + std::to_string(kMaxHexLineBytes) + " characters");
    }

    // Returns true at the end-of-file record.
    bool endLine() {
        const bool end = handleLine(currentLine());
        if (!end) {
            ++lineNumber_;
            text_.clear();
            full_ = false;
        }
        return end;
    }

    // Returns true at the end-of-file record.
    bool handleLine(std::string_view line) {
        while (!line.empty() && isBlank(line.back())) {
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
                setOnLine_[at] = lineNumber_;
            }
            image_.bytes[at] = data[i];
            image_.used = std::max(image_.used, static_cast<int>(at) + 1);
        }
    }

    std::string name_;
    int imageSize_;
    int pageSize_;
    HexImage image_;
    std::vector<int> setOnLine_;  // line that first set each byte, 0 while unset
    unsigned long long base_ = 0;
    std::string text_;      // the current line as far as it has come, at most kMaxHexLineBytes
    bool full_ = false;     // the current line has reached the bound
    bool afterCr_ = false;  // the last piece ended in a CR, which an LF may complete
    bool ended_ = false;    // the end-of-file record has been read
    int lineNumber_ = 1;
};

HexReader::HexReader(std::string name, int imageSize, int pageSize) {
    if (imageSize <= 0 || pageSize <= 0) {
        throw std::invalid_argument("HexReader: image and page size must be positive");
    }
    parser_ = std::make_unique<Parser>(std::move(name), imageSize, pageSize);
}

HexReader::~HexReader() = default;

bool HexReader::feed(std::string_view bytes) {
    return parser_->feed(bytes);
}

HexImage HexReader::finish() {
    return parser_->finish();
}

HexImage parseHex(std::string_view text, const std::string& name, int imageSize, int pageSize) {
    HexReader reader(name, imageSize, pageSize);
    reader.feed(text);
    return reader.finish();
}

#ifndef _WIN32

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Refuses what we never read: a directory cannot be opened as a file at all; a FIFO, a device
// or a socket could block or never end; a file this large is no HEX image of our memories.
void checkKind(const std::string& path, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) {
        throw OpenError(path);
    }
    if (!S_ISREG(info.st_mode)) {
        throw HexError(path, "not a regular file");
    }
    if (static_cast<unsigned long long>(info.st_size) > kMaxHexFileBytes) {
        throw HexError(path, tooLarge(std::to_string(info.st_size)));
    }
}

}  // namespace

HexImage loadHex(const std::string& path, int imageSize, int pageSize) {
    HexReader reader(path, imageSize, pageSize);
    // A look before opening keeps devices closed (opening a serial port can reset what is on
    // it); the look after opening covers a name replaced in between, and the open does not
    // wait for a FIFO's writer.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw OpenError(path);
    }
    checkKind(path, info);
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        throw OpenError(path);
    }
    checkKind(path, info);
    char chunk[16384];
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw OpenError(path);
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
        if (total > kMaxHexFileBytes) {  // it grew while we read it
            throw HexError(path, tooLarge("more than " + std::to_string(kMaxHexFileBytes)));
        }
        if (reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
            break;
        }
    }
    return reader.finish();
}

#else

HexImage loadHex(const std::string& path, int imageSize, int pageSize) {
    HexReader reader(path, imageSize, pageSize);
    std::error_code error;
    const std::filesystem::path name = filePath(path);
    const auto status = std::filesystem::status(name, error);
    if (error || std::filesystem::is_directory(status)) {
        throw OpenError(path);
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw HexError(path, "not a regular file");
    }
    const auto size = std::filesystem::file_size(name, error);
    if (!error && size > kMaxHexFileBytes) {
        throw HexError(path, tooLarge(std::to_string(size)));
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        throw OpenError(path);
    }
    char chunk[16384];
    std::size_t total = 0;
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        total += n;
        if (total > kMaxHexFileBytes) {
            throw HexError(path, tooLarge("more than " + std::to_string(kMaxHexFileBytes)));
        }
        if (reader.feed(std::string_view(chunk, n))) {
            break;
        }
    }
    if (in.bad()) {
        throw OpenError(path);
    }
    return reader.finish();
}

#endif

std::uint16_t firmwareVersionOf(std::span<const std::uint8_t> eeprom) {
    if (eeprom.size() < 2) {
        return 0;
    }
    return static_cast<std::uint16_t>(eeprom[0] | eeprom[1] << 8);
}

}  // namespace qx
