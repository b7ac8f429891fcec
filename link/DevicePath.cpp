#include "link/DevicePath.h"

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

}  // namespace qx
