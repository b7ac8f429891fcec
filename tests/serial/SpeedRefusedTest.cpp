// A UART that cannot run the line's speed, at the port itself: the open fails for it, and leaves
// the port closed and its lock released, so that another program may use it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "serial/SerialPort.h"
#include "tests/support/FarEnd.h"

namespace qx {
namespace {

// Whether /dev/ttyS0 is here, free, and keeps another speed when asked for 500000.
bool ttyS0RefusesTheSpeed() {
    if (!test::lockFileOf("/dev/ttyS0").isEmpty()) {
        return false;  // another program is using it
    }
    const int fd = ::open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    termios settings{};
    bool refuses = false;
    if (::tcgetattr(fd, &settings) == 0) {
        const termios old = settings;
        ::cfsetspeed(&settings, B500000);
        refuses = ::tcsetattr(fd, TCSANOW, &settings) == 0 && ::tcgetattr(fd, &settings) == 0 &&
                  ::cfgetospeed(&settings) != B500000;
        ::tcsetattr(fd, TCSANOW, &old);
    }
    ::close(fd);
    return refuses;
}

TEST(SpeedRefused, TheOpenFailsAndLeavesThePortClosedAndUnlocked) {
    if (!ttyS0RefusesTheSpeed()) {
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
