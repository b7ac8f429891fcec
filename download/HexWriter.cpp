/*
 * Writes an image as Intel HEX: each 16-byte slice becomes one data record, its count, address,
 * type and data put as two upper-case digits while their sum is kept for the checksum, and the
 * text closes with the end-of-file record.
 */
#include "download/HexWriter.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace qx {

std::string hexText(ByteView image) {
    if (image.size() > 0x10000) {
        throw std::length_error("an image beyond 64 KiB needs extended address records");
    }
    std::string text;
    text.reserve(image.size() / 16 * 44 + 44);
    char digits[3];
    const auto put = [&](unsigned byte, unsigned& sum) {
        std::snprintf(digits, sizeof digits, "%02X", byte & 0xFFu);
        text += digits;
        sum += byte;
    };
    for (std::size_t at = 0; at < image.size(); at += 16) {
        const std::size_t count = std::min<std::size_t>(16, image.size() - at);
        unsigned sum = 0;
        text += ':';
        put(static_cast<unsigned>(count), sum);
        put(static_cast<unsigned>(at >> 8), sum);
        put(static_cast<unsigned>(at), sum);
        put(0x00, sum);  // data record
        for (std::size_t i = 0; i < count; ++i) {
            put(image[at + i], sum);
        }
        unsigned ignored = 0;
        // The checksum is 0x100 minus the low byte of the sum; when that byte is 0, the value
        // 0x100 comes out as 00 through put's mask.
        put(0x100 - (sum & 0xFF), ignored);
        text += '\n';
    }
    text += ":00000001FF\n";
    return text;
}

}  // namespace qx
