/*
 * Describes ports by their USB adapter and chooses them with usb: patterns given as --port values.
 * parseUsbPattern splits the text after "usb:" on colons, checks which field shapes are allowed,
 * and reads the hex ids with hexField. resolvePorts then expands each pattern against the system's
 * PortInfo list, passes plain names through, and keeps only the first occurrence of each port.
 */
#include "link/PortMatch.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace qx {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameCaseAside(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// At most four hex digits always fit in 16 bits, and fewer are allowed: "403" reads as 0x0403.
std::uint16_t hexField(std::string_view field, const char* what, std::string_view pattern) {
    const auto fail = [&] {
        return PatternError("'" + std::string(pattern) + "': the " + what +
                            " id must be four hex digits (usb:VID:PID, usb:VID:PID:SERIAL or "
                            "usb::SERIAL)");
    };
    if (field.empty() || field.size() > 4) {
        throw fail();
    }
    unsigned value = 0;
    for (const char c : field) {
        const char l = lower(c);
        if (l >= '0' && l <= '9') {
            value = value * 16 + static_cast<unsigned>(l - '0');
        } else if (l >= 'a' && l <= 'f') {
            value = value * 16 + static_cast<unsigned>(l - 'a' + 10);
        } else {
            throw fail();
        }
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

PortInfo portNamed(std::string name) {
    PortInfo port;
    port.name = std::move(name);
    return port;
}

// A port counts as having an adapter when any field other than its name holds something.
bool PortInfo::hasAdapter() const {
    return !description.empty() || !manufacturer.empty() || !serialNumber.empty() ||
           vendorId.has_value() || productId.has_value() || !byId.empty() || !byPath.empty();
}

std::string hexId(std::uint16_t id) {
    char text[8];
    // Four digits plus the terminator fit in the eight-byte buffer, and %04x pads with zeros:
    // 0x403 becomes "0403".
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
    return text;
}

bool UsbPattern::matches(const PortInfo& port) const {
    // A port whose id is unknown never equals a set pattern id, so it does not match.
    if (vendorId && port.vendorId != vendorId) {
        return false;
    }
    if (productId && port.productId != productId) {
        return false;
    }
    return serialNumber.empty() || sameCaseAside(serialNumber, port.serialNumber);
}

bool isUsbPattern(std::string_view text) {
    return text.size() >= 4 && sameCaseAside(text.substr(0, 4), "usb:");
}

UsbPattern parseUsbPattern(std::string_view text) {
    if (!isUsbPattern(text)) {
        throw PatternError("'" + std::string(text) + "' is not a usb: pattern");
    }
    std::vector<std::string_view> fields;
    // Splitting on every colon: "usb:0403:6001" gives "0403" and "6001", "usb::AB12" gives "" and
    // "AB12", and a trailing colon adds an empty last field.
    std::string_view rest = text.substr(4);
    for (;;) {
        const std::size_t colon = rest.find(':');
        fields.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) {
            break;
        }
        rest = rest.substr(colon + 1);
    }
    // usb:VID, usb:VID:PID, usb:VID:PID:SERIAL, usb:VID::SERIAL, usb::SERIAL
    const bool serial = fields.size() == 3 || (fields.size() == 2 && fields[0].empty());
    const std::string_view serialField = serial ? fields.back() : std::string_view();
    // Rejected: four or more fields, an empty vendor before two more fields ("usb:::X"), an empty
    // serial ("usb:0403::"), and nothing at all ("usb:"). "usb:0403:" is allowed and matches the
    // vendor only.
    if (fields.size() > 3 || (fields.size() == 3 && fields[0].empty()) ||
        (serial && serialField.empty()) || (fields.size() == 1 && fields[0].empty())) {
        throw PatternError("'" + std::string(text) +
                           "' is not usb:VID:PID, usb:VID:PID:SERIAL or usb::SERIAL");
    }
    UsbPattern pattern;
    // A product is read only after a vendor, because two fields with an empty vendor mean the
    // serial form.
    if (!fields[0].empty()) {
        pattern.vendorId = hexField(fields[0], "vendor", text);
        if (fields.size() >= 2 && !fields[1].empty()) {
            pattern.productId = hexField(fields[1], "product", text);
        }
    }
    pattern.serialNumber = std::string(serialField);
    return pattern;
}

std::vector<std::string> resolvePorts(const std::vector<std::string>& given,
                                      const std::vector<PortInfo>& system) {
    std::vector<std::string> ports;
    // The linear search keeps the first occurrence and its position, so a port given both by name
    // and through a pattern appears once.
    const auto add = [&](const std::string& name) {
        if (std::find(ports.begin(), ports.end(), name) == ports.end()) {
            ports.push_back(name);
        }
    };
    for (const std::string& value : given) {
        if (!isUsbPattern(value)) {
            add(value);
            continue;
        }
        UsbPattern pattern;
        try {
            pattern = parseUsbPattern(value);
        } catch (const PatternError&) {
            // An invalid pattern adds nothing and the remaining values are still resolved.
            continue;
        }
        for (const PortInfo& port : system) {
            if (pattern.matches(port)) {
                add(port.name);
            }
        }
    }
    return ports;
}

}  // namespace qx
