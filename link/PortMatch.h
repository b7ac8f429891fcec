#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// What the system knows of one serial port: its name as listed, and of its adapter what the
// driver and udev tell (each part empty or absent where nothing is known: a pseudo-terminal, a
// built-in UART).
struct PortInfo {
    std::string name;  // as a port list gives it (/dev/ttyUSB0, COM4)
    std::string description;
    std::string manufacturer;
    std::string serialNumber;
    std::optional<std::uint16_t> vendorId;
    std::optional<std::uint16_t> productId;
    std::vector<std::string> byId;    // /dev/serial/by-id links to it (Linux)
    std::vector<std::string> byPath;  // /dev/serial/by-path links to it (Linux)

    // Anything known besides the name.
    bool hasAdapter() const;
};

// A port of which only the name is known.
PortInfo portNamed(std::string name);

// "0403": a USB id as four lower-case hex digits, the way lsusb and udev write them.
std::string hexId(std::uint16_t id);

// A port chosen by what it is: usb:VID:PID, usb:VID:PID:SERIAL or usb::SERIAL (also usb:VID for
// any product of a vendor, usb:VID::SERIAL). Vendor and product are hex, of any case; the
// serial number is compared case aside, as Windows reports it in capitals whatever the adapter
// holds.
struct UsbPattern {
    std::optional<std::uint16_t> vendorId;
    std::optional<std::uint16_t> productId;
    std::string serialNumber;  // empty: any

    bool matches(const PortInfo& port) const;
};

class PatternError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Whether a --port value is a pattern rather than a name (it starts with "usb:").
bool isUsbPattern(std::string_view text);
// Reads a pattern; throws PatternError saying what is wrong with it.
UsbPattern parseUsbPattern(std::string_view text);

// The ports a list of --port values stands for, in the order given: a name as it is, a pattern
// as every listed port whose adapter matches it, in the system's order. A port already given is
// not repeated. An invalid pattern matches nothing (the options have rejected it before).
std::vector<std::string> resolvePorts(const std::vector<std::string>& given,
                                      const std::vector<PortInfo>& system);

}  // namespace qx
