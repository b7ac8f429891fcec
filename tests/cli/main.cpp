#include <QCoreApplication>

#include <gtest/gtest.h>

// The pty devices, the processes under test and the run all need an event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
