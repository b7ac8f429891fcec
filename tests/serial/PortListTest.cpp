#include "serial/PortList.h"

#include <QSerialPortInfo>

#include <gtest/gtest.h>

#include "serial/PortListSource.h"

#include <algorithm>
#include <filesystem>

namespace qx {
namespace {

TEST(PortList, ListsExistingDevicePathsSortedByName) {
    // Whatever this machine has (often nothing): full paths to open, not bare names.
    const std::vector<std::string> names = systemPortNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::filesystem::exists(name));
        EXPECT_EQ(devicePathFor(name), name);
    }
    EXPECT_EQ(devicePathFor("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

TEST(PortList, ShowsEachPortUnderTheNameTheSystemListsItBy) {
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        SCOPED_TRACE(info.systemLocation().toStdString());
        EXPECT_EQ(portNameOf(info.systemLocation().toStdString()), info.portName().toStdString());
    }
    struct Case {
        const char* device;
        const char* name;
    };
    for (const Case& c : {Case{"/dev/ttyUSB0", "ttyUSB0"}, Case{"/dev/pts/3", "pts/3"},
                          Case{"COM4", "COM4"}, Case{"/dev/", "/dev/"}}) {
        EXPECT_EQ(portNameOf(c.device), c.name) << c.device;
    }
}

TEST(PortList, DiscoveryListsTheSystemsPortsFromOneWatchedSourceThatIsNotAskedEveryPass) {
    PortListSource& source = systemPortSource();
    EXPECT_EQ(&systemPortSource(), &source);
    EXPECT_TRUE(source.watched());  // udev's events, or the watch on /dev
    EXPECT_EQ(currentSystemPortNames(), systemPortNames());
    const int reads = source.reads();
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_EQ(currentSystemPortNames(), systemPortNames());
    }
    EXPECT_EQ(source.reads(), reads);
}

}  // namespace
}  // namespace qx
