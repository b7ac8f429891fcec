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
        {"//./COM3", R"(\\.\COM3)"},       // the same prefix written with slashes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsDevicePath(c.name), c.path) << c.name;
    }
}

// One port under its Windows names is one device.
TEST(DevicePath, APortIsOneDeviceWithAndWithoutThePrefixInAnyCase) {
    for (const char* name : {"COM4", "com4", R"(\\.\COM4)", R"(\\.\cOm4)", "//./COM4"}) {
        EXPECT_EQ(windowsPortIdentity(name), "COM4") << name;
    }
    EXPECT_NE(windowsPortIdentity("COM4"), windowsPortIdentity("COM14"));
}

// What a message shows: the name as the registry lists it, never the path it is opened by.
TEST(DevicePath, APortIsNamedAsListedNeverAsOpened) {
    struct Case {
        std::string given;
        std::string shown;
    };
    const Case cases[] = {
        {"COM7", "COM7"},
        {R"(\\.\COM7)", "COM7"},
        {"//./COM7", "COM7"},
        {"com12", "COM12"},
        {R"(\\.\cOm4)", "COM4"},
        {"CNCA0", "CNCA0"},            // not a COM port: as given
        {"cnca0", "cnca0"},            // nor here
        {"com", "com"},                // no number: not a COM port's name
        {"com1x", "com1x"},            // nor with more after it
        {"comfort", "comfort"},        // nor a word that starts like one
        {R"(\\.COM3)", R"(\\.COM3)"},  // not the prefix: nothing taken off
        {R"(\\.\)", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsPortName(c.given), c.shown) << c.given;
        // Named as shown, it is still the same port.
        EXPECT_EQ(windowsPortIdentity(windowsPortName(c.given)), windowsPortIdentity(c.given))
            << c.given;
    }
#ifdef _WIN32
    EXPECT_EQ(userPortName(R"(\\.\com7)"), "COM7");
#else
    for (const char* name : {"/dev/ttyUSB0", "pts/3", R"(\\.\COM7)", "com7"}) {
        EXPECT_EQ(userPortName(name), name);  // elsewhere a name is shown as it was given
    }
#endif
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
