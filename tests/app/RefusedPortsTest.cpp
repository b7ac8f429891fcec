// What the main window says of the system's ports it cannot have: one another program's lock
// file holds (no group's advice: joining one cannot help), and a UART that cannot run the line's
// speed (said once, then left out of the search).

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "link/Bytes.h"
#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "serial/SerialPort.h"
#include "testkit/ChildProcess.h"
#include "tests/app/UserScript.h"
#include "tests/support/FarEnd.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::FarEnd;
using test::waitUntil;

class RefusedPortsTest : public ::testing::Test {
  protected:
    // Copies the sample firmware into the scratch folder and makes that folder current for the
    // window; anything sent to the error reporter lands in reports, which each test expects to
    // stay empty.
    RefusedPortsTest() {
        test::copySampleFirmware(dir_.path());
        QDir::setCurrent(dir_.path());
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
    }
    // Unhooks the reporter before reports is destroyed with the fixture, then restores the former
    // folder.
    ~RefusedPortsTest() override {
        setErrorReporter({});
        QDir::setCurrent(previous_);
    }

    // The lister hands back the same copy of system on every call and counts each call in passes;
    // no ports are named here, so only the system's list is searched.
    std::unique_ptr<TForm1> openForm(std::vector<std::string> system) {
        auto form = std::make_unique<TForm1>(boot, [this, system] {
            ++passes;
            return system;
        });
        form->show();
        return form;
    }

    QTemporaryDir dir_;
    QString previous_ = QDir::currentPath();
    int passes = 0;
    std::vector<std::string> reports;
    TBoot boot;
};

// One probe byte per probe, so this counts the probes a far end has received.
long probesIn(const Bytes& received) {
    return std::count(received.begin(), received.end(), kProbeByte);
}

TEST_F(RefusedPortsTest, AnotherProgramsLockIsSaidWithItsHolderAndNoAdvice) {
    // A live process for the forged lock to name, so the lock reads as held by a running program.
    testkit::ChildProcess holder("/bin/sleep", {"60"}, {});
    FarEnd held;
    std::string lockPath;
    {
        // The lock path is read inside the block, while the port is open and its lock file exists;
        // leaving the block closes the port.
        SerialPort ours;  // Qt SerialPort's lock for the device, found while we hold it
        ours.setDeviceName(held.path());
        ours.open();
        lockPath = test::lockFileOf(held.path()).toStdString();
    }
    ASSERT_FALSE(lockPath.empty());
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The lock is rewritten as another program's: the holder's pid, its name and this host, one
    // per line.
    std::ofstream(lockPath) << holder.pid() << "\nsleep\n" << host << "\n";
    auto form = openForm({held.path()});
    ASSERT_TRUE(waitUntil([&] { return form->permissionNotice() != nullptr; }, 10000));
    QMessageBox* notice = form->permissionNotice();
    EXPECT_EQ(notice->text().toStdString(), "Cannot open " + held.path() + ": in use by PID " +
                                                std::to_string(holder.pid()) + " (sleep)");
    EXPECT_EQ(notice->informativeText().toStdString(), "");
    form.reset();
    std::remove(lockPath.c_str());
    // The held port never gets a probe byte, so the lock kept the window from writing to it.
    EXPECT_TRUE(held.received().empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(RefusedPortsTest, AUartThatCannotRunTheSpeedIsSaidOnceAndLeftOut) {
    if (!test::ttyS0RefusesTheSpeed()) {
        GTEST_SKIP() << "no free /dev/ttyS0 that refuses 500000 baud here";
    }
    FarEnd silent;  // its probes count the passes
    auto form = openForm({"/dev/ttyS0", silent.path()});
    // Three probes on the silent port mean three passes over the list, so a notice repeated on
    // each pass would show up as more than one box.
    ASSERT_TRUE(waitUntil([&] { return probesIn(silent.received()) >= 3; }, 10000));
    const auto notices = form->findChildren<QMessageBox*>(QStringLiteral("SpeedNotice"));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.front()->text().toStdString(), "ttyS0: cannot run at 500000 baud; skipped");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // the search goes on behind it
    EXPECT_EQ(form->permissionNotice(), nullptr);
    // The silent port receives probe bytes and nothing else.
    EXPECT_EQ(silent.received(), Bytes(silent.received().size(), kProbeByte));
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace qx
