#include "app/BootMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "app/BootLoader.h"
#include "app/ErrorBox.h"
#include "app/Program.h"
#include "controls/NumEdit.h"
#include "download/HexImage.h"
#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "serial/PortList.h"
#include "testkit/ChildProcess.h"
#include "tests/app/UserScript.h"
#include "tests/support/Bytes.h"
#include "tests/support/FarEnd.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::BoxSeen;
using test::bytesOf;
using test::FarEnd;
using test::keepPicture;
using test::SimulatedInstrument;
using test::UserScript;
using test::waitUntil;
using testkit::ChildProcess;

const QString kProgrammed = QStringLiteral("Version 3.0 Programmed");

// Counts the times a window is shown.
class ShowCounter : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            ++shown;
        }
        return QObject::eventFilter(watched, event);
    }
    int shown = 0;
};

// The desktop program in a scratch folder holding the sample firmware, which is where it
// reads QX.hex and QX.eep. The port list is ports_, read afresh on every pass of the search.
class DesktopTest : public ::testing::Test {
  protected:
    DesktopTest() {
        test::copySampleFirmware(dir_.path());
        QDir::setCurrent(dir_.path());
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
        boot.installEventFilter(&bootShown);
    }
    ~DesktopTest() override {
        if (QMessageBox* box = ErrorBox::current()) {
            box->close();
        }
        setErrorReporter({});
        QDir::setCurrent(previous_);
    }

    std::unique_ptr<TForm1> openForm() {
        auto form = std::make_unique<TForm1>(boot, [this] { return ports_; });
        form->show();
        return form;
    }

    // Lets the real 200 ms probe timer run until Download is enabled and the instrument has
    // received the byte that sends it to its boot loader.
    static bool waitReady(TForm1& form, FarEnd& instrument) {
        return waitUntil(
            [&] {
                return form.DownloadButton->isEnabled() && !instrument.received().empty() &&
                       instrument.received().back() == kBootByte;
            },
            10000);
    }

    // Sends bytes from the far end; once they have arrived, how many still wait in our port:
    // 0 when a receive handler took them, all of them when nobody listens.
    static int leftWaiting(TForm1& form, FarEnd& device, const Bytes& bytes) {
        auto* serial = form.VaComm1.findChild<QSerialPort*>();
        if (serial == nullptr) {
            return -1;
        }
        int arrivals = 0;  // counted after the port's own handler has run
        const auto counting =
            QObject::connect(serial, &QSerialPort::readyRead, [&arrivals] { ++arrivals; });
        device.send(bytes);
        const bool arrived = waitUntil([&] { return arrivals > 0; });
        test::processPendingEvents();
        QObject::disconnect(counting);
        return arrived ? form.VaComm1.bytesAvailable() : -1;
    }

    static void expectPrompt(const BoxSeen& prompt) {
        EXPECT_EQ(prompt.title, QStringLiteral("Firmware Update"));
        EXPECT_EQ(prompt.text,
                  QStringLiteral("Reset QX then Press OK to proceed or Cancel to quit"));
        EXPECT_EQ(prompt.icon, QMessageBox::NoIcon);
        EXPECT_EQ(prompt.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    }

    QTemporaryDir dir_;
    QString previous_ = QDir::currentPath();
    std::vector<std::string> ports_;
    std::vector<std::string> reports;
    ShowCounter bootShown;
    TBoot boot;
};

TEST_F(DesktopTest, FindsTheInstrumentOnTheSecondPortAndDownloadsTwiceOnIt) {
    FarEnd silent;
    SimulatedInstrument qx;
    ports_ = {silent.path(), qx.path()};
    auto form = openForm();
    ASSERT_TRUE(waitReady(*form, qx));
    // The port's name, not its device path: /dev/pts/3 shows as pts/3, whole in its field.
    EXPECT_EQ(form->CName->text().toStdString(), qx.path().substr(5));
    EXPECT_LT(form->CName->fontMetrics().horizontalAdvance(form->CName->text()),
              form->CName->width() - 8);
    EXPECT_EQ(form->Ports->count(), 2);
    EXPECT_EQ(silent.received(), Bytes{kProbeByte});
    EXPECT_TRUE(qx.model().inBootLoader());
    keepPicture(*form, "qxbooter-main.png");

    const HexImage flash = loadHex("QX.hex", kFlashSize, kFlashPageSize);
    HexImage eeprom = loadHex("QX.eep", kEepromSize, kEepromPageSize);
    eeprom.bytes[2] = 0x01;  // marker word 1 replaces the file's 0x0705
    eeprom.bytes[3] = 0x00;

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        form->SendBoot->setChecked(run == 2);  // the second starts with the entry sequence
        BoxSeen prompt;
        int bar = -1;
        QString percent;
        bool closeEnabled = false;
        UserScript user;
        user.answer("FirmwareUpdate", QMessageBox::Ok, &prompt)
            .when([&] { return boot.isVisible() && boot.Status->text() == kProgrammed; },
                  [&] {
                      bar = boot.Progress->value();
                      percent = boot.Percent->text();
                      closeEnabled = boot.CloseButton->isEnabled();
                      keepPicture(boot, "qxbooter-boot.png");
                      QTest::mouseClick(boot.CloseButton, Qt::LeftButton);
                  });
        form->DownloadButton->click();  // returns once the dialog has closed
        ASSERT_TRUE(user.done());

        expectPrompt(prompt);
        EXPECT_EQ(bar, 100);
        EXPECT_EQ(percent, QStringLiteral("100"));
        EXPECT_TRUE(closeEnabled);
        EXPECT_FALSE(boot.isVisible());

        const sim::Instrument& model = qx.model();
        EXPECT_EQ(model.flashPagesWritten(), run * flash.pages);
        EXPECT_EQ(model.eepromPagesWritten(), run * eeprom.pages);
        EXPECT_TRUE(model.downloadEnded());
        EXPECT_TRUE(model.violations().empty());
        EXPECT_TRUE(std::equal(model.flash().begin(),
                               model.flash().begin() + flash.pages * kFlashPageSize,
                               flash.bytes.begin()));
        EXPECT_TRUE(std::equal(model.eeprom().begin(),
                               model.eeprom().begin() + eeprom.pages * kEepromPageSize,
                               eeprom.bytes.begin()));

        // The port stays with the main window, open, ready for the next download.
        EXPECT_TRUE(form->DownloadButton->isEnabled());
        EXPECT_TRUE(form->VaComm1.isOpen());
        EXPECT_EQ(boot.link(), nullptr);
        EXPECT_FALSE(boot.Timer1->isActive());
        EXPECT_FALSE(boot.Timer2->isActive());
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(DesktopTest, CancelInThePromptChangesNothing) {
    SimulatedInstrument qx;
    ports_ = {qx.path()};
    auto form = openForm();
    ASSERT_TRUE(waitReady(*form, qx));
    const std::size_t sent = qx.received().size();

    BoxSeen prompt;
    UserScript user;
    user.answer("FirmwareUpdate", QMessageBox::Cancel, &prompt);
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());

    expectPrompt(prompt);
    EXPECT_EQ(bootShown.shown, 0);
    EXPECT_EQ(leftWaiting(*form, qx, bytesOf("hello\r")), 0) << "the main window still listens";
    EXPECT_EQ(qx.received().size(), sent);
    EXPECT_TRUE(form->DownloadButton->isEnabled());
}

TEST_F(DesktopTest, EnterPressesDownloadOnceItIsEnabled) {
    SimulatedInstrument qx;
    auto form = openForm();  // no ports yet: the search goes on, Download stays disabled
    {
        BoxSeen early;
        UserScript guard;  // cancels a prompt that must not come
        guard.answer("FirmwareUpdate", QMessageBox::Cancel, &early);
        QTest::keyClick(form.get(), Qt::Key_Return);
        test::processPendingEvents();
        EXPECT_TRUE(early.title.isEmpty());
    }

    ports_ = {qx.path()};  // read at the next pass
    ASSERT_TRUE(waitReady(*form, qx));
    const std::size_t sent = qx.received().size();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        BoxSeen prompt;
        UserScript user;
        user.answer("FirmwareUpdate", QMessageBox::Cancel, &prompt);
        QTest::keyClick(form.get(), key);
        ASSERT_TRUE(user.done());
        expectPrompt(prompt);
    }
    EXPECT_EQ(qx.received().size(), sent);
}

// A download whose files cannot be loaded: the firmware line says why from the start, and on
// Download the box says it before the prompt would ask for a reset; nothing else happens.
enum class Replace { None, ByDevice, ByOversized };

struct FileCase {
    const char* name;
    const char* missingFile;          // removed from the folder
    int corruptedLine;                // of QX.hex, whose checksum is made wrong; 0: none
    const char* message;              // the box's text, or how it starts
    Replace replace = Replace::None;  // of missingFile, once removed
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

const FileCase kFileCases[] = {
    {"FlashFileMissing", "QX.hex", 0, "Cannot Open: QX.hex (no such file)"},
    {"EepromFileMissing", "QX.eep", 0, "Cannot Open: QX.eep (no such file)"},
    {"FlashChecksumWrong", nullptr, 12, "QX.hex, line 12: checksum mismatch"},
    // Read as it was, a device or a FIFO could hang the window, or fill the memory.
    {"FlashFileADevice", "QX.hex", 0, "QX.hex: not a regular file", Replace::ByDevice},
    {"EepromFileTooLarge", "QX.eep", 0,
     "QX.eep: too large to be a HEX image (104857600 bytes; the limit is 4 MiB)",
     Replace::ByOversized},
};

// Each case with the files in the current directory, as the program reads them by default, and
// in a folder chosen for it (the current directory then holds none): the box's text is the
// same, and its detail names the folder that was looked in.
enum class Where { CurrentDirectory, ChosenFolder };

void PrintTo(Where where, std::ostream* os) {
    *os << (where == Where::ChosenFolder ? "in a chosen folder" : "in the current directory");
}

class FileErrorTest : public DesktopTest,
                      public ::testing::WithParamInterface<std::tuple<FileCase, Where>> {
  protected:
    static void corruptChecksum(const QString& file, int lineNumber) {
        QFile hex(file);
        ASSERT_TRUE(hex.open(QIODevice::ReadOnly));
        QList<QByteArray> lines = hex.readAll().split('\n');
        hex.close();
        QByteArray& line = lines[lineNumber - 1];
        const int end = line.endsWith('\r') ? line.size() - 1 : line.size();
        const int checksum = line.mid(end - 2, 2).toInt(nullptr, 16);
        line.replace(
            end - 2, 2,
            QByteArray::number((checksum + 1) & 0xFF, 16).rightJustified(2, '0').toUpper());
        ASSERT_TRUE(hex.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hex.write(lines.join('\n'));
    }
};

TEST_P(FileErrorTest, ShowsTheOpenErrorBoxAndSendsNothing) {
    const auto& [c, where] = GetParam();
    QDir firmware(dir_.path());
    if (where == Where::ChosenFolder) {
        ASSERT_TRUE(firmware.mkdir(QStringLiteral("qx-3.0")) &&
                    firmware.cd(QStringLiteral("qx-3.0")));
        for (const char* name : {"QX.hex", "QX.eep"}) {
            ASSERT_TRUE(QFile::rename(QLatin1String(name), firmware.filePath(QLatin1String(name))));
        }
    }
    const QString missing =
        c.missingFile != nullptr ? firmware.filePath(QLatin1String(c.missingFile)) : QString();
    if (c.missingFile != nullptr) {
        ASSERT_TRUE(QFile::remove(missing));
    }
    if (c.replace == Replace::ByDevice) {
        ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), missing));
    }
    if (c.replace == Replace::ByOversized) {
        QFile huge(missing);
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly) && huge.resize(100 << 20));  // a hole
    }
    if (c.corruptedLine != 0) {
        corruptChecksum(firmware.filePath(QStringLiteral("QX.hex")), c.corruptedLine);
    }
    SimulatedInstrument qx;
    ports_ = {qx.path()};
    auto form = openForm();
    if (where == Where::ChosenFolder) {
        ASSERT_TRUE(form->openFolder(firmware.path()));
    }
    ASSERT_TRUE(waitReady(*form, qx));
    const std::size_t sent = qx.received().size();

    EXPECT_EQ(form->FirmwareStatus->text(), form->firmware().problem());

    BoxSeen error;
    bool prompted = false;
    UserScript user;
    user.when([] { return test::modalBox() != nullptr; },
              [&] {
                  QMessageBox* box = test::modalBox();
                  if (box->objectName() == QStringLiteral("FirmwareUpdate")) {
                      prompted = true;  // too late: the user would reset the instrument for nothing
                      box->button(QMessageBox::Cancel)->click();
                      return;
                  }
                  error = test::seen(*box);
                  if (std::string(c.name) == "EepromFileMissing" && where == Where::ChosenFolder) {
                      keepPicture(*box, "qxbooter-open-error.png");
                  }
                  box->button(QMessageBox::Ok)->click();
              });
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());

    EXPECT_FALSE(prompted);
    EXPECT_EQ(error.objectName, QStringLiteral("OpenError"));
    EXPECT_EQ(error.title, QStringLiteral("Open Error"));
    EXPECT_EQ(error.icon, QMessageBox::NoIcon);
    EXPECT_EQ(error.buttons, QMessageBox::Ok);
    EXPECT_TRUE(error.text.startsWith(QLatin1String(c.message))) << error.text.toStdString();
    if (c.corruptedLine == 0) {
        EXPECT_EQ(error.text, QLatin1String(c.message));
    }
    const QString lookedIn =
        where == Where::ChosenFolder ? firmware.path() : QFileInfo(dir_.path()).canonicalFilePath();
    EXPECT_EQ(error.informative, QStringLiteral("Looked in ") + QDir::toNativeSeparators(lookedIn));
    EXPECT_EQ(bootShown.shown, 0);
    EXPECT_EQ(qx.received().size(), sent);
    EXPECT_EQ(form->FirmwareStatus->text(), error.text);
    EXPECT_EQ(leftWaiting(*form, qx, bytesOf("A\r")), 0) << "the main window still listens";
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(form->DownloadButton->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    , FileErrorTest,
    ::testing::Combine(::testing::ValuesIn(kFileCases),
                       ::testing::Values(Where::CurrentDirectory, Where::ChosenFolder)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Where::ChosenFolder ? "InAChosenFolder" : "");
    });

TEST_F(DesktopTest, LostConnectionStopsTheDownloadAndTheSearchStartsAgain) {
    SimulatedInstrument qx;
    SimulatedInstrument replacement;
    ports_ = {qx.path()};
    auto form = openForm();
    ASSERT_TRUE(waitReady(*form, qx));

    QString status;
    bool closeEnabled = false;
    bool timersRunning = true;
    bool downloadRunning = true;
    bool searching = false;
    int flashPage = -1;
    UserScript user;
    qx.hangUpAfterFlashPages(3);
    user.answer("FirmwareUpdate", QMessageBox::Ok)
        .when([&] { return boot.Status->text().startsWith(QLatin1String("Connection lost")); },
              [&] {
                  status = boot.Status->text();
                  closeEnabled = boot.CloseButton->isEnabled();
                  timersRunning = boot.Timer1->isActive() || boot.Timer2->isActive();
                  downloadRunning = boot.machine().running();
                  searching = form->Timer1->isActive() && !form->DownloadButton->isEnabled();
                  flashPage = boot.machine().flashPage();
                  ports_ = {replacement.path()};  // the instrument comes back elsewhere
              })
        .when([&] { return form->DownloadButton->isEnabled(); },
              [&] { QTest::mouseClick(boot.CloseButton, Qt::LeftButton); });
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());

    EXPECT_TRUE(closeEnabled);
    EXPECT_FALSE(timersRunning);
    EXPECT_FALSE(downloadRunning);
    EXPECT_TRUE(searching);
    EXPECT_EQ(boot.machine().flashPage(), flashPage) << "nothing went on after the loss";
    EXPECT_LT(flashPage, 20);
    EXPECT_EQ(boot.link(), nullptr);
    // What happened, where; no reason left over from an unrelated call. The status stays
    // short enough for the dialog.
    EXPECT_EQ(status, QStringLiteral("Connection lost"));
    ASSERT_EQ(reports.size(), 1u) << status.toStdString();
    EXPECT_EQ(reports[0],
              "Lost the connection to " + qx.path() + ": the device was disconnected or closed");

    // Found again by the search that the loss started, on the port it now answers on.
    EXPECT_EQ(form->CName->text().toStdString(), portNameOf(replacement.path()));
    EXPECT_TRUE(test::waitUntil([&] { return replacement.model().inBootLoader(); }));
    EXPECT_TRUE(form->VaComm1.isOpen());
}

// qxsim hangs up once it has received a given number of bytes, as an instrument that restarts
// into its program the moment it has the finish frame.
TEST_F(DesktopTest, ADeviceThatLeavesOnceItHasBothFinishFramesWasProgrammed) {
    const int frames = 6 * loadHex("QX.hex", kFlashSize, kFlashPageSize).pages +
                       4 * loadHex("QX.eep", kEepromSize, kEepromPageSize).pages + 2;
    const int whole = 2 + frames * static_cast<int>(kFrameSize);  // probe, boot byte, frames
    struct Case {
        const char* name;
        int closeAfterBytes;
        bool programmed;
    };
    const Case cases[] = {
        {"with the last byte of the second finish frame", whole, true},
        {"with the first finish frame only", whole - static_cast<int>(kFrameSize), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        testkit::ChildOptions options;
        options.stderrFile = dir_.filePath("qxsim.err").toStdString();
        options.stdoutOnPipe = true;
        ChildProcess sim(QXSIM_PATH, {"--close-after-bytes", std::to_string(c.closeAfterBytes)},
                         options);
        ports_ = {sim.firstLine()};
        auto form = openForm();
        ASSERT_TRUE(waitUntil([&] { return form->DownloadButton->isEnabled(); }, 10000));

        QString status;
        int bar = -1;
        QString percent;
        bool closeEnabled = false;
        bool lost = false;  // the dialog has given the port back, after showing the end
        const QMetaObject::Connection connection =
            QObject::connect(&boot, &TBoot::connectionLost, [&] { lost = true; });
        UserScript user;
        user.answer("FirmwareUpdate", QMessageBox::Ok)
            .when([&] { return boot.isVisible() && lost; },
                  [&] {
                      status = boot.Status->text();
                      bar = boot.Progress->value();
                      percent = boot.Percent->text();
                      closeEnabled = boot.CloseButton->isEnabled();
                      QTest::mouseClick(boot.CloseButton, Qt::LeftButton);
                  });
        form->DownloadButton->click();
        QObject::disconnect(connection);
        ASSERT_TRUE(user.done());
        EXPECT_EQ(boot.link(), nullptr);
        EXPECT_EQ(sim.wait(), 0) << "qxsim saw protocol violations";

        EXPECT_TRUE(closeEnabled);
        if (c.programmed) {
            EXPECT_EQ(status, kProgrammed) << status.toStdString();
            EXPECT_EQ(bar, 100);
            EXPECT_EQ(percent, QStringLiteral("100"));
            EXPECT_TRUE(reports.empty()) << reports.front();
        } else {
            EXPECT_TRUE(status.startsWith(QLatin1String("Connection lost")))
                << status.toStdString();
            EXPECT_LT(bar, 100);
            EXPECT_EQ(reports.size(), 1u);
        }
    }
}

TEST_F(DesktopTest, ClosingMidwayAbandonsTheDownloadAndTheNextStartsAfresh) {
    SimulatedInstrument qx;
    ports_ = {qx.path()};
    auto form = openForm();
    ASSERT_TRUE(waitReady(*form, qx));

    {
        UserScript user;
        user.answer("FirmwareUpdate", QMessageBox::Ok)
            .when([&] { return qx.model().flashPagesWritten() >= 3; },
                  [&] { boot.close(); });  // the title bar's close: Close itself is disabled
        form->DownloadButton->click();
        ASSERT_TRUE(user.done());
    }
    EXPECT_FALSE(boot.machine().running());
    EXPECT_FALSE(boot.Timer1->isActive());
    EXPECT_FALSE(boot.Timer2->isActive());
    EXPECT_EQ(boot.link(), nullptr);
    // The dialog stopped listening and the main window does not listen again: what the
    // instrument still sends waits in the port. A frame handed to the system just before the
    // close may still be on its way; after this round trip it has arrived.
    EXPECT_GT(leftWaiting(*form, qx, bytesOf("X\r")), 0);
    const std::size_t sent = qx.received().size();
    test::processPendingEvents();
    EXPECT_EQ(qx.received().size(), sent) << "no page follows the close";
    EXPECT_FALSE(qx.model().downloadEnded());

    // The next download starts clean: the stale line is purged, never reported as a reply.
    QString status;
    UserScript user;
    user.answer("FirmwareUpdate", QMessageBox::Ok)
        .when([&] { return boot.Status->text() == kProgrammed; },
              [&] {
                  status = boot.Status->text();
                  QTest::mouseClick(boot.CloseButton, Qt::LeftButton);
              });
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());
    EXPECT_EQ(status, kProgrammed);
    EXPECT_TRUE(qx.model().downloadEnded());
    EXPECT_TRUE(qx.model().violations().empty());
    EXPECT_TRUE(reports.empty());
}

// The box lies on its screen, its OK button within reach. (Qt may make a box as wide as a small
// screen, its frame then a pixel or two beyond; the box itself stays on it.)
void expectOnScreen(QMessageBox& box) {
    test::processPendingEvents();
    const QRect screen = box.screen()->availableGeometry();
    const QRect shown = box.geometry();
    EXPECT_TRUE(screen.contains(shown))
        << "box " << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height()
        << ", screen " << screen.width() << "x" << screen.height();
    EXPECT_LE(shown.height(), screen.height() / 2);
}

TEST_F(DesktopTest, AnyMessageFitsTheErrorBox) {
    const QString word(100000, QLatin1Char('W'));
    QStringList lines;
    for (int i = 0; i < 2000; ++i) {
        lines << QStringLiteral("line %1").arg(i);
    }
    for (const QString& message : {word, lines.join(QLatin1Char('\n'))}) {
        ErrorBox::show(message);
        QMessageBox* box = ErrorBox::current();
        ASSERT_NE(box, nullptr);
        // At most 400 of the message's characters, in at most 10 lines, then "...".
        QString text = box->text();
        EXPECT_LE(text.count(QLatin1Char('\n')), 9);
        EXPECT_LE(text.remove(QLatin1Char('\n')).size(), 403);
        EXPECT_TRUE(box->text().endsWith(QStringLiteral("...")));
        expectOnScreen(*box);
        box->close();
        test::processPendingEvents();
    }
}

TEST_F(DesktopTest, ALongStatusStaysReadableInsideTheDialog) {
    const QString twoLines = QStringLiteral("Connection lost: Resource temporarily unavailable");
    const QString overlong = QStringLiteral("Connection lost on /dev/ttyUSB0: ").repeated(6);
    struct Case {
        QString status;
        bool whole;  // every word shown
    };
    for (const Case& c : {Case{kProgrammed, true}, Case{twoLines, true}, Case{overlong, false}}) {
        SCOPED_TRACE(c.status.toStdString());
        boot.setStatus(c.status);
        const QString shown = boot.Status->text();
        const QRect place = boot.Status->geometry();
        // Where it was designed, inside the dialog, above the progress bar, and not clipped.
        EXPECT_EQ(place.topLeft(), QPoint(44, 16));
        EXPECT_LE(place.right(), boot.width() - 1);
        EXPECT_LT(place.bottom(), boot.Progress->y());
        EXPECT_LE(boot.Status->sizeHint().width(), place.width());
        EXPECT_LE(boot.Status->sizeHint().height(), place.height());
        for (const QString& line : shown.split(QLatin1Char('\n'))) {
            EXPECT_LE(boot.Status->fontMetrics().horizontalAdvance(line), place.width());
        }
        if (c.whole) {
            EXPECT_EQ(shown.split(QLatin1Char('\n')).join(QLatin1Char(' ')), c.status);
        } else {
            EXPECT_TRUE(shown.startsWith(QLatin1String("Connection lost on /dev/ttyUSB0:")));
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        }
        // A shortened status keeps the whole text at hand.
        EXPECT_EQ(boot.Status->toolTip(), shown == c.status ? QString() : c.status);
        keepPicture(boot, c.whole ? "qxbooter-boot-status.png" : "qxbooter-boot-long-status.png");
    }
    EXPECT_EQ(boot.Status->text().count(QLatin1Char('\n')), 1) << "two lines fit";
    boot.setStatus(kProgrammed);
    EXPECT_EQ(boot.Status->text(), kProgrammed);
    EXPECT_TRUE(boot.Status->toolTip().isEmpty());
}

// What a user meets at start, beyond the look (the pictures under QX_GRAB_DIR show that): the
// dialog keeps its size, the main window does not; the working controls are the only ones
// shown, the fields that only show cannot be typed into, Tab has nowhere to go but Close, and
// Escape does not close the dialog before a download has ended (there is no Cancel), while its
// title bar does.
TEST_F(DesktopTest, WindowsAtStartOfferOnlyWhatTheUserMayUse) {
    auto form = openForm();
    boot.show();  // shown without its modal loop, to be used and looked at
    test::processPendingEvents();
    keepPicture(*form, "qxbooter-main-start.png");
    keepPicture(boot, "qxbooter-boot-start.png");

    EXPECT_EQ(form->windowTitle(), QStringLiteral("QX Booter V3.0"));
    EXPECT_EQ(boot.windowTitle(), QStringLiteral("Boot Loader V3.0"));
    const QSize dialog = boot.size();
    boot.resize(dialog * 2);
    EXPECT_EQ(boot.size(), dialog) << "the dialog is not resizable";
    const QSize main = form->size();
    form->resize(main + QSize(40, 30));
    EXPECT_EQ(form->size(), main + QSize(40, 30)) << "the main window is";

    const std::pair<QWidget*, bool> shown[] = {
        {form->DownloadButton, true}, {form->CName, true},        {form->Ports, false},
        {form->SendBoot, false},      {form->SearchStatus, true}, {form->FirmwareStatus, true},
        {form->ChooseButton, true},   {boot.Status, true},        {boot.Label1, true},
        {boot.CloseButton, true},     {boot.Percent, true},       {boot.Progress, true},
        {boot.Retries, false},        {boot.Edit1, false},
    };
    for (const auto& [widget, visible] : shown) {
        EXPECT_EQ(widget->isVisible(), visible) << widget->objectName().toStdString();
    }

    for (QLineEdit* field :
         {static_cast<QLineEdit*>(form->CName), static_cast<QLineEdit*>(boot.Percent)}) {
        const QString before = field->text();
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("12"));
        QTest::keyClick(field, Qt::Key_Backspace);
        EXPECT_EQ(field->text(), before) << field->objectName().toStdString();
    }

    boot.activateWindow();
    boot.CloseButton->setFocus();
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(&boot, Qt::Key_Tab);
        const QWidget* focus = QApplication::focusWidget();
        EXPECT_EQ(focus, boot.CloseButton)
            << "Tab reached " << (focus ? focus->objectName().toStdString() : "nothing");
    }
    QTest::keyClick(&boot, Qt::Key_Escape);
    test::processPendingEvents();
    EXPECT_TRUE(boot.isVisible()) << "Escape closed the dialog";
    boot.close();
    EXPECT_FALSE(boot.isVisible());

    // The icon as it is shipped: 32 x 32 in at most 16 colours, as a Windows resource takes it.
    const QImage icon(QStringLiteral(":/qxbooter/qxbooter.png"));
    EXPECT_EQ(icon.size(), QSize(32, 32));
    EXPECT_GT(icon.colorCount(), 0);
    EXPECT_LE(icon.colorCount(), 16);
}

// The icon set up for the application is every window's, also one made before the set-up (the
// dialog here).
TEST_F(DesktopTest, WindowsCarryTheProgramIcon) {
    qx::setUpApplication(*qApp);
    auto form = openForm();
    ASSERT_FALSE(QApplication::windowIcon().isNull()) << "the icon resource is linked in";
    for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(&boot)}) {
        EXPECT_EQ(window->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    }
}

}  // namespace
}  // namespace qx
