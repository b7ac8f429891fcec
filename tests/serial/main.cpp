#include <QCoreApplication>

#include <gtest/gtest.h>

// The serial port, the pty devices and the timers all need an event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
