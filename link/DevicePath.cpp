#include "link/DevicePath.h"

#include <cctype>

namespace qx {

namespace {
constexpr std::string_view kDeviceNamespace = R"(\\.\)";
}

std::string windowsDevicePath(std::string_view portName) {
    if (portName.starts_with(kDeviceNamespace)) {
        return std::string(portName);
    }
    std::string path(kDeviceNamespace);
    path += portName;
    return path;
}

std::string windowsPortIdentity(std::string_view portName) {
    if (portName.starts_with(kDeviceNamespace)) {
        portName.remove_prefix(kDeviceNamespace.size());
    }
    std::string identity(portName);
    for (char& c : identity) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return identity;
}

}  // namespace qx
