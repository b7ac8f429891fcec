// The main window's search over ports named on the command line (--port), and what it says
// when the ports it may not open are the reason it finds nothing.

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "tests/support/Bytes.h"
#include "tests/support/FarEnd.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::FarEnd;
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
        for (const char* name : {"QX.hex", "QX.eep"}) {
            QFile::copy(QStringLiteral(QX_SAMPLES "/") + QLatin1String(name),
                        dir_.filePath(QLatin1String(name)));
        }
        QDir::setCurrent(dir_.path());
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
    }
    ~PortsTest() override {
        setErrorReporter({});
        QDir::setCurrent(previous_);
    }

    std::unique_ptr<TForm1> openForm(std::vector<std::string> named) {
        auto form = std::make_unique<TForm1>(
            boot, [this] { return systemPorts_; }, DevicePath(), named);
        form->show();
        return form;
    }

    QTemporaryDir dir_;
    QString previous_ = QDir::currentPath();
    std::vector<std::string> systemPorts_;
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

}  // namespace
}  // namespace qx
