#include <QApplication>

#include <gtest/gtest.h>

// Real widgets on the offscreen platform, also when the tests are only being listed.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QX Booter"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
