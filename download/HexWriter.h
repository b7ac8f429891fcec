#pragma once

#include <string>

#include "link/Bytes.h"

namespace qx {

// The Intel HEX text of an image that starts at address 0, as the loader reads it back: data
// records of 16 bytes (the last one shorter if the size asks for it), upper-case digits, LF
// line ends, then the end-of-file record. Up to 64 KiB, the reach of a record's address;
// throws std::length_error beyond.
std::string hexText(ByteView image);

}  // namespace qx
