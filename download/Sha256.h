#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qx {

// SHA-256 of the bytes, as 64 lower-case hex digits. Here rather than from a library: the core
// links none, and a record's hash must be of exactly the bytes the machine sends.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace qx
