// SIGTERM (logout, kill), SIGHUP and SIGINT end the desktop program as closing its window
// does: the port is closed and Qt SerialPort's lock file for it removed, at every stage.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "app/Program.h"
#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "testkit/ChildProcess.h"
#include "tests/app/UserScript.h"
#include "tests/support/Bytes.h"
#include "tests/support/FarEnd.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::lockFileOf;

using test::FarEnd;
using test::SimulatedInstrument;
using test::UserScript;
using test::waitUntil;

struct Signal {
    int number;
    const char* name;
};
const Signal kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};

// Qt SerialPort's lock file for a device (LCK.. and its name under /dev, '/' as '_'), in the
// first of its lock folders that holds it; empty when there is none.
class SignalTest : public ::testing::Test {
  protected:
    SignalTest() {
        test::copySampleFirmware(dir_.path());
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
    }
    ~SignalTest() override { setErrorReporter({}); }

    QTemporaryDir dir_;
    std::vector<std::string> reports;
};

// The program itself, started as a user would on a named port: searching, and idle with the
// instrument found. It ends with status 0, as on closing its window, and leaves no lock.
TEST_F(SignalTest, TheProgramEndsAsOnClosingItsWindow) {
    for (const bool found : {false, true}) {
        for (const Signal& signal : kSignals) {
            SCOPED_TRACE(std::string(found ? "instrument found, " : "searching, ") + signal.name);
            std::unique_ptr<FarEnd> device;
            SimulatedInstrument* qx = nullptr;
            if (found) {
                auto instrument = std::make_unique<SimulatedInstrument>();
                qx = instrument.get();
                device = std::move(instrument);
            } else {
                device = std::make_unique<FarEnd>();  // never answers
            }
            testkit::ChildOptions options;
            // Its own runtime folder: tests in parallel must not find one another as the running
            // program.
            options.env = {"QT_QPA_PLATFORM=offscreen",
                           "XDG_RUNTIME_DIR=" + dir_.path().toStdString()};
            options.stderrOnPipe = true;
            testkit::ChildProcess program(
                QXBOOTER_PATH, {"--port", device->path(), dir_.path().toStdString()}, options);
            ASSERT_TRUE(waitUntil(
                [&] {
                    return (found ? qx->model().inBootLoader() : !device->received().empty()) &&
                           !lockFileOf(device->path()).isEmpty();
                },
                20000))
                << program.errors();
            const QString lock = lockFileOf(device->path());

            const QSocketNotifier ended(program.endFd(), QSocketNotifier::Read);  // wakes the wait
            program.signal(signal.number);
            ASSERT_TRUE(waitUntil([&] { return !program.running(); }, 10000));
            EXPECT_EQ(program.wait(), 0) << program.errors();
            EXPECT_FALSE(QFileInfo::exists(lock)) << lock.toStdString();
        }
    }
}

// Two signals in a row (an impatient Ctrl-C, a logout's SIGHUP then SIGTERM): the second
// does not cut short what the first began, and the program still ends as on closing its window.
TEST_F(SignalTest, TwoSignalsInARowStillEndItAsOnClosingItsWindow) {
    for (const Signal& second : kSignals) {
        SCOPED_TRACE(std::string("SIGTERM, then ") + second.name);
        SimulatedInstrument qx;
        testkit::ChildOptions options;
        // Its own runtime folder: tests in parallel must not find one another as the running
        // program.
        options.env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir_.path().toStdString()};
        options.stderrOnPipe = true;
        testkit::ChildProcess program(QXBOOTER_PATH,
                                      {"--port", qx.path(), dir_.path().toStdString()}, options);
        ASSERT_TRUE(waitUntil(
            [&] { return qx.model().inBootLoader() && !lockFileOf(qx.path()).isEmpty(); }, 20000))
            << program.errors();
        const QString lock = lockFileOf(qx.path());

        const QSocketNotifier ended(program.endFd(), QSocketNotifier::Read);  // wakes the wait
        program.signal(SIGTERM);
        program.signal(second.number);
        ASSERT_TRUE(waitUntil([&] { return !program.running(); }, 10000));
        EXPECT_EQ(program.wait(), 0) << program.errors();
        EXPECT_FALSE(QFileInfo::exists(lock)) << lock.toStdString();
    }
}

// The same window with a pilot that plays the user (qxbooter-demo --auto), signalled in the
// middle of its download: the dialog's nested loop ends with the program's, and the lock goes.
// Its status is 1, as for every run that did not program the instrument.
TEST_F(SignalTest, TheProgramEndsInTheMiddleOfADownload) {
    for (const Signal& signal : kSignals) {
        SCOPED_TRACE(signal.name);
        SimulatedInstrument qx;
        testkit::ChildOptions options;
        // Its own runtime folder: tests in parallel must not find one another as the running
        // program.
        options.env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir_.path().toStdString()};
        options.stdoutOnPipe = true;
        options.stderrOnPipe = true;
        options.workDir = dir_.path().toStdString();
        testkit::ChildProcess program(QXBOOTER_DEMO_PATH, {"--auto", qx.path()}, options);
        QString lock;
        qx.afterFlashPages(3, [&](std::vector<Bytes> replies) {
            lock = lockFileOf(qx.path());
            program.signal(signal.number);
            return replies;  // it goes on answering: the program must stop by itself
        });
        const QSocketNotifier ended(program.endFd(), QSocketNotifier::Read);  // wakes the wait
        ASSERT_TRUE(waitUntil([&] { return !program.running(); }, 30000));
        EXPECT_EQ(program.wait(), 1) << program.output() << program.errors();
        EXPECT_FALSE(lock.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(lock)) << lock.toStdString();
        EXPECT_GE(qx.model().flashPagesWritten(), 3);
        EXPECT_LT(qx.model().flashPagesWritten(), 5);
        EXPECT_EQ(program.output().find("Programmed"), std::string::npos) << program.output();
    }
}

// In a download the dialog lets go of the port as its close would (nothing more is written),
// then the port is closed; with the prompt open, the prompt is closed as Cancel and nothing
// is sent. Every window closes.
TEST_F(SignalTest, ADownloadOrThePromptIsAbandonedAndThePortClosed) {
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir_.path());
    for (const bool downloading : {false, true}) {
        for (const Signal& signal : kSignals) {
            SCOPED_TRACE(std::string(downloading ? "downloading, " : "prompt open, ") +
                         signal.name);
            SimulatedInstrument qx;
            TBoot boot;
            auto form = std::make_unique<TForm1>(boot, PortLister(), DevicePath(),
                                                 std::vector<std::string>{qx.path()});
            endOnSignals(*form);
            form->show();
            ASSERT_TRUE(waitUntil(
                [&] { return form->DownloadButton->isEnabled() && qx.model().inBootLoader(); },
                10000));
            const QString lock = lockFileOf(qx.path());
            EXPECT_FALSE(lock.isEmpty());

            Bytes sentWhenSignalled;
            UserScript user;
            if (downloading) {
                qx.afterFlashPages(3, [&](std::vector<Bytes> replies) {
                    sentWhenSignalled = qx.received();
                    ::kill(::getpid(), signal.number);
                    return replies;  // it goes on answering: the program must stop by itself
                });
                user.answer("FirmwareUpdate", QMessageBox::Ok);
            } else {
                user.when([] { return test::modalBox("FirmwareUpdate") != nullptr; },
                          [&] {
                              sentWhenSignalled = qx.received();
                              ::kill(::getpid(), signal.number);
                          });
            }
            form->DownloadButton->click();  // returns once the signal has closed the windows
            ASSERT_TRUE(user.done());

            EXPECT_FALSE(form->isVisible());
            EXPECT_FALSE(boot.isVisible());
            EXPECT_EQ(test::modalBox(), nullptr);
            EXPECT_FALSE(form->VaComm1.isOpen());
            EXPECT_FALSE(QFileInfo::exists(lock)) << lock.toStdString();
            EXPECT_FALSE((boot.machine().end() == qx::DownloadEnd::Programmed));
            if (downloading) {
                // At most what was on its way: the rest of the page in progress.
                EXPECT_LT(qx.model().flashPagesWritten(), 5);
            } else {
                EXPECT_EQ(qx.received(), sentWhenSignalled);  // 'N', 'Z' and nothing more
            }
            const Bytes atTheEnd = qx.received();
            test::processPendingEvents();
            EXPECT_EQ(qx.received(), atTheEnd);
        }
    }
    QDir::setCurrent(previous);
    EXPECT_TRUE(reports.empty()) << reports.front();
}

}  // namespace
}  // namespace qx
