// The main window's search over ports named on the command line (--port), and what it says
// when the ports it may not open are the reason it finds nothing.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "testkit/PtyPair.h"
#include "tests/app/UserScript.h"
#include "tests/support/Bytes.h"
#include "tests/support/FarEnd.h"
#include "tests/support/FilePermissions.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::FarEnd;
using test::keepPicture;
using test::SimulatedInstrument;
using test::waitUntil;

long probesIn(const Bytes& received) {
    return std::count(received.begin(), received.end(), kProbeByte);
}

// The main window in a scratch folder with the sample firmware; systemPorts_ stands in for
// the system's list.
class PortsTest : public ::testing::Test {
  protected:
    PortsTest() {
        test::copySampleFirmware(dir_.path());
        QDir::setCurrent(dir_.path());
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
    }
    ~PortsTest() override {
        setErrorReporter({});
        QDir::setCurrent(previous_);
    }

    std::unique_ptr<TForm1> openForm(std::vector<std::string> named) {
        auto form = std::make_unique<TForm1>(
            boot,
            [this] {
                ++passes_;
                return systemPorts_;
            },
            DevicePath(), named);
        form->show();
        return form;
    }

    QTemporaryDir dir_;
    QString previous_ = QDir::currentPath();
    std::vector<std::string> systemPorts_;
    int passes_ = 0;  // over the system's list
    std::vector<std::string> reports;
    TBoot boot;
};

TEST_F(PortsTest, NamedPortsAreTheOnlyOnesProbedPassAfterPass) {
    FarEnd onTheSystemsList;  // a modem, say, that must not get the probe byte
    systemPorts_ = {onTheSystemsList.path()};
    FarEnd silent;
    {
        SCOPED_TRACE("a named port that never answers");
        auto form = openForm({silent.path()});
        ASSERT_TRUE(waitUntil([&] { return probesIn(silent.received()) >= 3; }, 10000));
        EXPECT_EQ(silent.received(), Bytes(silent.received().size(), kProbeByte));
        EXPECT_FALSE(form->DownloadButton->isEnabled());
        EXPECT_EQ(form->CName->text().toStdString(), silent.path());  // as given, not pts/N
        ASSERT_EQ(form->Ports->count(), 1);
        EXPECT_EQ(form->Ports->itemText(0).toStdString(), silent.path());
    }
    silent.clearReceived();
    {
        SCOPED_TRACE("the instrument on the second named port");
        SimulatedInstrument qx;
        auto form = openForm({silent.path(), qx.path()});
        ASSERT_TRUE(waitUntil(
            [&] { return form->DownloadButton->isEnabled() && qx.model().inBootLoader(); }, 10000));
        EXPECT_EQ(silent.received(), Bytes{kProbeByte});
        EXPECT_EQ(qx.received(), (Bytes{kProbeByte, kBootByte}));
        EXPECT_EQ(form->CName->text().toStdString(), qx.path());
    }
    EXPECT_TRUE(onTheSystemsList.received().empty());
    EXPECT_TRUE(reports.empty());
}

// A named port stays open from probe to probe while its device is there: one open, one lock
// file, one line set-up. A port of the system's list is opened afresh for each probe, so that
// no other program's device is held between them. Qt SerialPort makes a new lock file each open.
TEST_F(PortsTest, ANamedPortIsKeptOpenBetweenProbesAndTheSystemsIsNot) {
    const auto lockWritten = [](const std::string& device) {
        std::error_code error;
        return std::filesystem::last_write_time(test::lockFileOf(device).toStdString(), error);
    };
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "the system's list");
        FarEnd silent;
        systemPorts_ = {silent.path()};
        auto form =
            openForm(named ? std::vector<std::string>{silent.path()} : std::vector<std::string>{});
        ASSERT_TRUE(waitUntil([&] { return probesIn(silent.received()) >= 1; }, 10000));
        const auto first = lockWritten(silent.path());
        ASSERT_TRUE(waitUntil([&] { return probesIn(silent.received()) >= 3; }, 10000));
        EXPECT_EQ(lockWritten(silent.path()) == first, named);
        EXPECT_EQ(silent.received(), Bytes(silent.received().size(), kProbeByte));
    }
}

#ifdef __linux__
// A user outside the dialout group: the ports are there, the system refuses to open them.
TEST_F(PortsTest, SaysOnceWhenPermissionKeepsThePortsClosedUntilOneOpens) {
    testkit::PtyPair forbidden;  // nobody on the far end: opening it is all that matters
    const std::string hint =
        "Add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in again.";
    FarEnd silent;  // one we may open; it never answers
    struct Case {
        const char* name;
        std::vector<std::string> system;
        std::vector<std::string> named;
        bool told;
    };
    const Case cases[] = {
        {"no port of the system's could be opened", {forbidden.slavePath()}, {}, true},
        {"another port of the system's could", {forbidden.slavePath(), silent.path()}, {}, false},
        {"a named port was refused", {silent.path()}, {silent.path(), forbidden.slavePath()}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(forbidden.slavePath().c_str(), 0), 0);
        const test::UnderFilePermissions asAUser;
        systemPorts_ = c.system;
        passes_ = 0;
        silent.clearReceived();
        // Passes go by on the system's list or, with named ports, on the silent one.
        const auto passes = [&] { return c.named.empty() ? passes_ : probesIn(silent.received()); };
        auto form = openForm(c.named);
        int notices = 0;  // distinct boxes seen
        QMessageBox* seen = nullptr;
        const auto count = [&] {
            if (form->permissionNotice() != nullptr && form->permissionNotice() != seen) {
                seen = form->permissionNotice();
                ++notices;
            }
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                count();
                return passes() >= 4;
            },
            10000))
            << passes() << " passes, " << notices << " notices, port field "
            << form->CName->text().toStdString();
        if (!c.told) {
            EXPECT_EQ(notices, 0);
            continue;
        }
        EXPECT_EQ(notices, 1);
        QMessageBox* notice = form->permissionNotice();
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // the window stays usable
        EXPECT_EQ(notice->text().toStdString(),
                  "Cannot open " + forbidden.slavePath() + ": Permission denied");
        EXPECT_EQ(notice->informativeText().toStdString(), hint);
        EXPECT_EQ(notice->icon(), QMessageBox::Warning);
        keepPicture(*notice, "qxbooter-permission.png");

        // The user is let in (as after logging in again in the group): the notice goes away
        // when the port opens, and does not come back.
        ASSERT_EQ(::chmod(forbidden.slavePath().c_str(), 0600), 0);
        ASSERT_TRUE(waitUntil([&] { return form->permissionNotice() == nullptr; }, 10000));
        const int at = passes();
        ASSERT_TRUE(waitUntil(
            [&] {
                count();
                return passes() >= at + 2;
            },
            10000));
        EXPECT_EQ(notices, 1);
        EXPECT_EQ(form->permissionNotice(), nullptr);
    }
    EXPECT_TRUE(reports.empty());
}
#endif

}  // namespace
}  // namespace qx
