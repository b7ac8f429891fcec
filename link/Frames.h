#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/Bytes.h"
#include "link/Geometry.h"

namespace qx {

// Every programming command travels in a frame of 34 bytes: 'D', the payload length 32,
// a two-letter command code, its parameters, then zero bytes. No checksum, no terminator.
inline constexpr std::size_t kFrameSize = 34;
using CommandFrame = std::array<std::uint8_t, kFrameSize>;

inline constexpr std::uint8_t kFrameStart = 0x44;  // 'D'
inline constexpr std::uint8_t kPayloadLength = kFrameSize - 2;
inline constexpr std::uint8_t kCommandLetter = 0x4C;  // 'L'
inline constexpr std::size_t kFrameHeader = 4;        // start, length, both letters

// Second letter of the command code; the first is always 'L'.
enum class Command : std::uint8_t {
    PageStart = 0x4E,    // LN
    BlockLoad = 0x42,    // LB offset, 16 data bytes
    FlashWrite = 0x46,   // LF address low, high
    EepromWrite = 0x45,  // LE address low, high
    Finish = 0x5A,       // LZ
};

// Throws std::length_error for more than 30 parameter bytes.
CommandFrame buildFrame(Command code, ByteView params = {});

CommandFrame pageStartFrame();
CommandFrame blockLoadFrame(std::uint8_t offset, std::span<const std::uint8_t, kBlockSize> data);
CommandFrame flashWriteFrame(std::uint16_t address);
CommandFrame eepromWriteFrame(std::uint16_t address);
CommandFrame finishFrame();

// Two-byte commands written without a frame, used only to enter the boot loader: a letter and
// a value.
namespace raw {
using Command = std::array<std::uint8_t, 2>;
inline constexpr std::uint8_t kS = 0x53;
inline constexpr std::uint8_t kE = 0x45;
inline constexpr Command kS0{kS, 0x00};
inline constexpr Command kE0{kE, 0x00};
inline constexpr Command kE1{kE, 0x01};
inline constexpr Command kS127{kS, 0x7F};
inline constexpr std::array<Command, 4> kAll{kS0, kE0, kE1, kS127};
}  // namespace raw

// Single bytes of the discovery exchange.
inline constexpr std::uint8_t kProbeByte = 0x4E;  // 'N': who are you?
inline constexpr std::uint8_t kBootByte = 0x5A;   // 'Z': sent once the instrument answered
// The line the instrument's application answers the probe with, before its line end.
inline constexpr std::array<std::uint8_t, 4> kIdentification{'I', 'W', 'R', 'X'};

// Reply lines.
inline constexpr std::uint8_t kAck = 0x41;      // 'A'
inline constexpr std::uint8_t kRefuse = 0x4E;   // 'N'
inline constexpr std::uint8_t kEscape = 0x21;   // '!': next byte is the complement of the data
inline constexpr std::uint8_t kLineEnd = 0x0D;  // CR

}  // namespace qx
