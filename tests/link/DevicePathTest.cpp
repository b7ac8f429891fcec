#include "link/DevicePath.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>

namespace qx {
namespace {

TEST(DevicePath, EveryNameGoesIntoTheDeviceNamespace) {
    struct Case {
        std::string name;
        std::string path;
    };
    const Case cases[] = {
        {"COM1", R"(\\.\COM1)"},           // four characters, the prefix QSerialPort recognises
        {"COM10", R"(\\.\COM10)"},         // does not open without the prefix
        {"CNCA0", R"(\\.\CNCA0)"},         // not COM-something: QSerialPort leaves it bare
        {R"(\\.\COM3)", R"(\\.\COM3)"},    // prefixed already: kept as it is
        {R"(\\.COM3)", R"(\\.\\\.COM3)"},  // only the full prefix counts as one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsDevicePath(c.name), c.path) << c.name;
    }
}

// One port under its Windows names is one device.
TEST(DevicePath, APortIsOneDeviceWithAndWithoutThePrefixInAnyCase) {
    for (const char* name : {"COM4", "com4", R"(\\.\COM4)", R"(\\.\cOm4)"}) {
        EXPECT_EQ(windowsPortIdentity(name), "COM4") << name;
    }
    EXPECT_NE(windowsPortIdentity("COM4"), windowsPortIdentity("COM14"));
}

#ifdef _WIN32

TEST(DevicePath, OpensTheDevice) {
    // The null device stands for a port: every system has it and it opens like one.
    const std::string path = windowsDevicePath("NUL");
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path << ": error " << GetLastError();
    CloseHandle(handle);
}

#endif

}  // namespace
}  // namespace qx
