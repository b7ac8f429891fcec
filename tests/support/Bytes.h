#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "link/Bytes.h"

// Byte helpers for every test, the plain core's too: header only, no Qt.
namespace qx::test {

// A frame, a raw command or a memory as bytes.
template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

// A text's bytes, as they go on the line.
inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The parts one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace qx::test
