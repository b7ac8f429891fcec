#pragma once

#include <cstddef>

#include "link/LineSettings.h"

namespace qx {

// The instrument's two memories as its boot loader takes them: whole pages from address 0,
// each page loaded in blocks of kBlockSize bytes, then written.
inline constexpr std::size_t kBlockSize = 16;

inline constexpr int kFlashSize = 7168;
inline constexpr int kFlashPageSize = 64;
inline constexpr int kFlashPages = kFlashSize / kFlashPageSize;                     // 112
inline constexpr int kFlashBlocks = kFlashPageSize / static_cast<int>(kBlockSize);  // per page

inline constexpr int kEepromSize = 512;
inline constexpr int kEepromPageSize = 32;
inline constexpr int kEepromPages = kEepromSize / kEepromPageSize;                    // 16
inline constexpr int kEepromBlocks = kEepromPageSize / static_cast<int>(kBlockSize);  // per page

// The time one byte takes on the line: a start bit, the data bits and the stop bits (22 us).
inline constexpr double kByteMicros =
    1e6 * (1 + line::kDataBits + line::kStopBits) / line::kBaudRate;

}  // namespace qx
