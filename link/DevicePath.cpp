/*
 * Turns a serial port name given with or without the Win32 device prefix into three forms: the
 * path to open, a capitalised key for comparing ports, and the name to show. withoutNamespace
 * drops either spelling of the prefix, and the other functions build on it. userPortName picks the
 * Windows form only on Windows builds.
 */
#include "link/DevicePath.h"

#include <algorithm>
#include <cctype>

namespace qx {

namespace {

constexpr std::string_view kDeviceNamespace = R"(\\.\)";
constexpr std::string_view kDeviceNamespaceSlashes = "//./";

std::string_view withoutNamespace(std::string_view portName) {
    // Both prefixes are four characters long, so removing kDeviceNamespace's size strips either
    // one: "//./COM3" and "\\.\COM3" both give "COM3".
    if (portName.starts_with(kDeviceNamespace) || portName.starts_with(kDeviceNamespaceSlashes)) {
        portName.remove_prefix(kDeviceNamespace.size());
    }
    return portName;
}

// The cast to unsigned char keeps bytes above 127 from reaching std::toupper as negative values,
// which it does not accept.
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

std::string windowsDevicePath(std::string_view portName) {
    // A forward-slash prefix does not match here, so it falls through and is rebuilt with
    // backslashes.
    if (portName.starts_with(kDeviceNamespace)) {
        return std::string(portName);
    }
    std::string path(kDeviceNamespace);
    path += withoutNamespace(portName);
    return path;
}

std::string windowsPortIdentity(std::string_view portName) {
    std::string identity(withoutNamespace(portName));
    std::transform(identity.begin(), identity.end(), identity.begin(), upper);
    return identity;
}

std::string windowsPortName(std::string_view portName) {
    std::string name(withoutNamespace(portName));
    // The name needs more than three characters, the first three reading COM in any case, and only
    // digits after them: "com10" becomes "COM10", while "COM" alone and "cnca0" are returned as
    // given.
    const bool comPort = name.size() > 3 && windowsPortIdentity(name.substr(0, 3)) == "COM" &&
                         std::all_of(name.begin() + 3, name.end(), [](char c) {
                             return std::isdigit(static_cast<unsigned char>(c)) != 0;
                         });
    if (comPort) {
        std::transform(name.begin(), name.begin() + 3, name.begin(), upper);
    }
    return name;
}

std::string userPortName(std::string_view portName) {
#ifdef _WIN32
    return windowsPortName(portName);
#else
    return std::string(portName);
#endif
}

}  // namespace qx
