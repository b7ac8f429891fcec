#include "link/PortList.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qx
