#pragma once

namespace qx::line {

// The instrument's boot loader speaks 500000 baud, 8N2, without any flow control.
inline constexpr int kBaudRate = 500000;
inline constexpr int kDataBits = 8;
inline constexpr int kStopBits = 2;
inline constexpr bool kParity = false;
inline constexpr bool kHardwareFlowControl = false;
inline constexpr bool kSoftwareFlowControl = false;
// DTR and RTS are held inactive: on some adapters they are wired to the instrument's reset.
inline constexpr bool kDtrActive = false;
inline constexpr bool kRtsActive = false;
inline constexpr int kWriteTimeoutMs = 1000;
inline constexpr int kReceiveQueueBytes = 4096;

}  // namespace qx::line
