// Any bytes as a HEX file, read into both image sizes. Besides the sanitizers, every result
// is checked against a second, deliberately naive reading of the same text: both must
// accept or reject alike, name the same line, and build the same image. The text is also
// read in small pieces, as a file is, which must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/HexImage.h"

namespace {

// Prints to stderr and aborts, so the fuzzer keeps the input that caused it.
[[noreturn]] void finding(const char* what, int imageSize) {
    std::fprintf(stderr, "hex_fuzz: %s (image of %d bytes)\n", what, imageSize);
    std::abort();
}

// The naive reader's verdict: whether the text is accepted, the last line it looked at, the image
// built and the count of bytes in use.
struct Reference {
    bool accepted = false;
    int line = 0;  // the rejecting line
    std::vector<std::uint8_t> bytes;
    int used = 0;
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos).append(to);
    }
    return out.append(s, pos);
}

// Normalises the line ends, splits on LF and decodes each line on its own.
Reference readReference(std::string_view input, int imageSize) {
    std::string text(input);
    // A leading UTF-8 byte order mark is dropped before lines are split.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    // CR LF is replaced before lone CR, so a CR LF pair ends one line, not two.
    text = replaceAll(replaceAll(text, "\r\n", "\n"), "\r", "\n");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) {
            break;
        }
        start = nl + 1;
    }

    Reference ref;
    ref.bytes.assign(static_cast<std::size_t>(imageSize), 0xFF);
    // Tracks which addresses a record has set, so a byte may be written again only with the same
    // value.
    std::vector<bool> written(static_cast<std::size_t>(imageSize), false);
    unsigned long long base = 0;
    const std::string_view digits = "0123456789ABCDEFabcdef";
    for (std::size_t n = 0; n < lines.size(); ++n) {
        ref.line = static_cast<int>(n) + 1;
        std::string line = lines[n];
        // Trailing spaces and tabs are dropped, so a line of only blanks is skipped.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line[0] != ':' || line.size() % 2 == 0) {  // ':' plus an even number of digits
            return ref;
        }
        std::vector<unsigned> b;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const std::size_t hi = digits.find(line[i]);
            const std::size_t lo = digits.find(line[i + 1]);
            if (hi == std::string_view::npos || lo == std::string_view::npos) {
                return ref;
            }
            // Digits index 0 to 15 are already values; lower-case letters sit at 16 to 21, so
            // subtracting 6 maps 'a' (16) to 10.
            b.push_back(unsigned((hi < 16 ? hi : hi - 6) * 16 + (lo < 16 ? lo : lo - 6)));
        }
        // A record is count, two address bytes, type, data and checksum: five bytes plus the
        // count, so ":00000001FF" has five.
        if (b.size() < 5 || b.size() != 5 + b[0]) {
            return ref;
        }
        unsigned sum = 0;
        for (unsigned v : b) {
            sum += v;
        }
        // All bytes, checksum included, must add up to 0 modulo 256.
        if (sum % 256 != 0) {
            return ref;
        }
        const unsigned type = b[3];
        if (type == 0) {
            for (unsigned i = 0; i < b[0]; ++i) {
                // The address is the last extended base plus the record's 16-bit address, per
                // byte, so data past imageSize is refused byte by byte.
                const unsigned long long at = base + b[1] * 256 + b[2] + i;
                if (at >= static_cast<unsigned long long>(imageSize)) {
                    return ref;
                }
                if (written[at] && ref.bytes[at] != b[4 + i]) {
                    return ref;
                }
                written[at] = true;
                ref.bytes[at] = static_cast<std::uint8_t>(b[4 + i]);
                if (static_cast<int>(at) >= ref.used) {
                    ref.used = static_cast<int>(at) + 1;
                }
            }
        } else if (type == 1) {
            // An end-of-file record accepts only if some data byte was written; lines after it are
            // never read.
            ref.accepted = ref.used > 0;
            return ref;
        } else if (type == 2 || type == 4) {
            if (b[0] != 2) {
                return ref;
            }
            // Type 2 sets a base of the value times 16, type 4 the value times 65536.
            base = static_cast<unsigned long long>(b[4] * 256 + b[5]) << (type == 2 ? 4 : 16);
        } else if (type != 3 && type != 5) {
            return ref;
        }
    }
    return ref;  // no end-of-file record: rejected at the last line
}

// The text fed in pieces of 1 to 7 bytes, the sizes taken in turn from the text itself.
std::optional<qx::HexImage> readInPieces(std::string_view text, int imageSize, int pageSize,
                                         int& errorLine) {
    try {
        qx::HexReader reader("fuzz.hex", imageSize, pageSize);
        for (std::size_t at = 0, i = 0; at < text.size(); ++i) {
            // The piece size is 1 to 7, read from the byte at the piece index wrapped around the
            // text; a piece running past the end is cut short by substr.
            const std::size_t piece = 1 + static_cast<unsigned char>(text[i % text.size()]) % 7;
            // Stops at the end-of-file record, as a file reader would, so bytes after it are never
            // fed.
            if (reader.feed(text.substr(at, piece))) {
                break;
            }
            at += piece;
        }
        return reader.finish();
    } catch (const qx::HexError& e) {
        errorLine = e.line();
        return std::nullopt;
    }
}

void check(std::string_view text, int imageSize, int pageSize) {
    std::optional<qx::HexImage> image;
    int errorLine = 0;
    int piecesErrorLine = 0;
    const std::optional<qx::HexImage> inPieces =
        readInPieces(text, imageSize, pageSize, piecesErrorLine);
    try {
        image = qx::parseHex(text, "fuzz.hex", imageSize, pageSize);
    } catch (const qx::HexError& e) {
        errorLine = e.line();
        // A rejection must name the file and a line, in the form "fuzz.hex, line n: reason".
        if (e.reason().empty() || e.file() != "fuzz.hex" ||
            std::string(e.what()) !=
                "fuzz.hex, line " + std::to_string(e.line()) + ": " + e.reason()) {
            finding("malformed error message", imageSize);
        }
    }
    // Both ways of reading must agree on success, on the line named (0 for both when accepted),
    // and on bytes and used count.
    if (inPieces.has_value() != image.has_value() || piecesErrorLine != errorLine ||
        (image && (inPieces->bytes != image->bytes || inPieces->used != image->used))) {
        finding("reading in pieces differs from reading the whole text", imageSize);
    }
    const Reference ref = readReference(text, imageSize);
    if (!image) {
        if (ref.accepted) {
            finding("rejected a file the reference reader accepts", imageSize);
        }
        if (ref.line != errorLine) {
            finding("error names another line than the reference reader", imageSize);
        }
        return;
    }
    if (!ref.accepted) {
        finding("accepted a file the reference reader rejects", imageSize);
    }
    if (image->bytes.size() != static_cast<std::size_t>(imageSize)) {
        finding("image size changed", imageSize);
    }
    if (image->bytes != ref.bytes) {
        finding("image differs from the reference reader's", imageSize);
    }
    // The used count must match the reference and lie from 1 to imageSize.
    if (image->used != ref.used || image->used <= 0 || image->used > imageSize) {
        finding("wrong used byte count", imageSize);
    }
    // The page count must be the ceiling of used over pageSize: 65 used bytes with 64-byte pages
    // gives 2.
    if (image->pages != (image->used + pageSize - 1) / pageSize) {
        finding("wrong page count", imageSize);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Every input is read as a flash image and as an EEPROM image, each with its own size and page
    // size.
    check(text, qx::kFlashSize, qx::kFlashPageSize);
    check(text, qx::kEepromSize, qx::kEepromPageSize);
    return 0;
}
