#include "serial/PortList.h"

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "serial/PortListSource.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>

#include "link/SerialComm.h"
#include "tests/support/WaitUntil.h"
#else
#include <sys/stat.h>

#include <fstream>

#include "testkit/PtyPair.h"
#endif

namespace qx {
namespace {

#ifndef Q_OS_WIN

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

// The rule is QSerialPort's own: only "/", "./" and "../" keep a name as it is.
TEST(PortList, ANameOpensUnderDevUnlessItStartsWithAPathOfItsOwn) {
    struct Case {
        const char* name;
        const char* path;
    };
    for (const Case& c :
         {Case{"ttyUSB0", "/dev/ttyUSB0"}, Case{"pts/3", "/dev/pts/3"},
          Case{"/dev/pts/3", "/dev/pts/3"}, Case{"/dev//pts/3", "/dev//pts/3"},
          Case{"/tmp/port", "/tmp/port"}, Case{"./pts/3", "./pts/3"}, Case{"../pts/3", "../pts/3"},
          Case{".pts", "/dev/.pts"}, Case{"..", "/dev/.."}, Case{"~/port", "/dev/~/port"}}) {
        EXPECT_EQ(devicePathFor(c.name), c.path) << c.name;
    }
}

// From a folder that holds files named as the pty is under /dev (pts/N, here and one up), each
// name reaches the pty through QSerialPort exactly when the path we give it names the pty.
TEST(PortList, EachNameOpensWhatQtSerialPortOpensForIt) {
    testkit::PtyPair pty;
    const std::string shortName = pty.slavePath().substr(std::string("/dev/").size());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path top = dir.path().toStdString();
    for (const std::filesystem::path& folder : {top, top / "sub"}) {
        std::filesystem::create_directories((folder / shortName).parent_path());
        std::ofstream{folder / shortName} << "x";
    }
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(top / "sub");
    struct stat device {};
    ASSERT_EQ(::stat(pty.slavePath().c_str(), &device), 0);
    const auto opensThePty = [&](const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
               status.st_rdev == device.st_rdev;
    };
    struct Case {
        std::string name;
        bool pty;
    };
    for (const Case& c : {Case{shortName, true}, Case{"/dev/" + shortName, true},
                          Case{"/dev//" + shortName, true}, Case{"pts/../" + shortName, true},
                          Case{"./" + shortName, false}, Case{"../" + shortName, false}}) {
        SCOPED_TRACE(c.name);
        QSerialPort qt;
        qt.setPortName(QString::fromStdString(c.name));
        const bool qtOpened = qt.open(QIODevice::ReadWrite);
        qt.close();
        EXPECT_EQ(qtOpened, c.pty);
        EXPECT_EQ(opensThePty(devicePathFor(c.name)), c.pty);
    }
    std::filesystem::current_path(before);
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

#else

bool listed(const std::string& name) {
    const std::vector<std::string> names = currentSystemPortNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The registry's list, as a USB adapter's driver changes it: the watched source gives the new
// list once the registry's notice has come through the event loop, without a read at every
// pass. Each port is shown by its listed name and opened in the device namespace.
TEST(PortList, APortTheRegistryListsOrDropsIsSeenAfterTheRegistrysNotice) {
    PortListSource& source = systemPortSource();
    ASSERT_TRUE(source.watched());
    EXPECT_EQ(currentSystemPortNames(), serialCommPortNames());
    HKEY key = nullptr;
    const LONG made =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (made == ERROR_ACCESS_DENIED) {
        GTEST_SKIP() << "no write access to HKEY_LOCAL_MACHINE (run as administrator or under "
                        "Wine)";
    }
    ASSERT_EQ(made, ERROR_SUCCESS);
    test::processPendingEvents();  // the notice for the key, if it was made just now

    const std::wstring value = L"\\Device\\QxBooterList" + std::to_wstring(GetCurrentProcessId());
    const std::wstring data = L"COM197";
    ASSERT_EQ(
        RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    EXPECT_TRUE(test::waitUntil([] { return listed("COM197"); }));
    const int reads = source.reads();
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_TRUE(listed("COM197"));
    }
    EXPECT_EQ(source.reads(), reads);
    EXPECT_EQ(portNameOf("COM197"), "COM197");
    EXPECT_EQ(devicePathFor("COM197"), "\\\\.\\COM197");

    ASSERT_EQ(RegDeleteValueW(key, value.c_str()), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(test::waitUntil([] { return !listed("COM197"); }));
}

#endif

TEST(PortList, DiscoveryListsTheSystemsPortsFromOneWatchedSourceThatIsNotAskedEveryPass) {
    PortListSource& source = systemPortSource();
    EXPECT_EQ(&systemPortSource(), &source);
    EXPECT_TRUE(source.watched());  // udev's events, the watch on /dev, or the registry's notice
    EXPECT_EQ(currentSystemPortNames(), systemPortNames());
    const int reads = source.reads();
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_EQ(currentSystemPortNames(), systemPortNames());
    }
    EXPECT_EQ(source.reads(), reads);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// What is known of each port comes with the same names in the same order, from the same source;
// a link in /dev/serial leads to the port it is listed under.
TEST(PortList, EachPortsAdapterComesWithTheListsOwnNames) {
    std::vector<std::string> names;
    for (const PortInfo& port : systemPortInfos()) {
        names.push_back(port.name);
        for (const auto* links : {&port.byId, &port.byPath}) {
            for (const std::string& link : *links) {
                EXPECT_EQ(std::filesystem::canonical(link), std::filesystem::canonical(port.name))
                    << link;
            }
        }
    }
    EXPECT_EQ(names, systemPortNames());
    std::vector<std::string> current;
    for (const PortInfo& port : currentSystemPortInfos()) {
        current.push_back(port.name);
    }
    EXPECT_EQ(current, currentSystemPortNames());
}

}  // namespace
}  // namespace qx
