/*
 * Builds the fixed 34-byte command frames for the boot loader. buildFrame writes the four header
 * bytes and copies the parameters in after them, and each helper only arranges the parameters for
 * its command.
 */
#include "link/Frames.h"

#include <algorithm>
#include <stdexcept>

namespace qx {

CommandFrame buildFrame(Command code, ByteView params) {
    // The header takes 4 of the 34 bytes, which leaves 30 for parameters.
    if (params.size() > kFrameSize - kFrameHeader) {
        throw std::length_error("command frame parameters longer than 30 bytes");
    }
    // Value-initialisation zeroes the array, and these zeroes are the padding after the
    // parameters.
    CommandFrame frame{};
    frame[0] = kFrameStart;
    frame[1] = kPayloadLength;
    frame[2] = kCommandLetter;
    frame[3] = static_cast<std::uint8_t>(code);
    std::copy(params.begin(), params.end(), frame.begin() + kFrameHeader);
    return frame;
}

CommandFrame pageStartFrame() {
    return buildFrame(Command::PageStart);
}

CommandFrame blockLoadFrame(std::uint8_t offset, std::span<const std::uint8_t, kBlockSize> data) {
    // The parameters are one offset byte followed by the 16 data bytes, 17 bytes in all.
    std::array<std::uint8_t, 1 + kBlockSize> params{};
    params[0] = offset;
    std::copy(data.begin(), data.end(), params.begin() + 1);
    return buildFrame(Command::BlockLoad, params);
}

namespace {
CommandFrame addressFrame(Command code, std::uint16_t address) {
    // The address goes low byte first: 0x1A40 is sent as 0x40, 0x1A.
    const std::array<std::uint8_t, 2> params{static_cast<std::uint8_t>(address & 0xFF),
                                             static_cast<std::uint8_t>(address >> 8)};
    return buildFrame(code, params);
}
}  // namespace

CommandFrame flashWriteFrame(std::uint16_t address) {
    return addressFrame(Command::FlashWrite, address);
}

CommandFrame eepromWriteFrame(std::uint16_t address) {
    return addressFrame(Command::EepromWrite, address);
}

CommandFrame finishFrame() {
    return buildFrame(Command::Finish);
}

}  // namespace qx
