#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qx {

// Everything on the line is 8-bit data; no character-set conversion touches it.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace qx
