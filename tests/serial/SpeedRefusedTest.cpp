// A UART that cannot run the line's speed, at the port itself: the open fails for it, and leaves
// the port closed and its lock released, so that another program may use it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "serial/SerialPort.h"
#include "tests/support/FarEnd.h"

namespace qx {
namespace {

TEST(SpeedRefused, TheOpenFailsAndLeavesThePortClosedAndUnlocked) {
    if (!test::ttyS0RefusesTheSpeed()) {
        GTEST_SKIP() << "no free /dev/ttyS0 that refuses 500000 baud here";
    }
    SerialPort port;
    port.setDeviceName("/dev/ttyS0");
    try {
        port.open();
        ADD_FAILURE() << "open succeeded";
    } catch (const SerialError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open /dev/ttyS0: cannot run at 500000 baud");
        EXPECT_EQ(e.kind(), SerialError::Kind::SpeedRefused);
        EXPECT_FALSE(lacksPermission(e));
        EXPECT_FALSE(keptFromUs(e));
    }
    EXPECT_FALSE(port.isOpen());
    EXPECT_TRUE(test::lockFileOf("/dev/ttyS0").isEmpty());
}

}  // namespace
}  // namespace qx
