// What the main window tells a first-time user: the search and the firmware in its status lines,
// the folder chooser, the prompt's default button, an instrument lost at the prompt, and a
// second start of the program handing its folder to the first.

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "app/Program.h"
#include "download/HexImage.h"
#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "testkit/ChildProcess.h"
#include "tests/app/FolderFixture.h"
#include "tests/app/UserScript.h"
#include "tests/support/FarEnd.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::BoxSeen;
using test::FarEnd;
using test::keepPicture;
using test::SimulatedInstrument;
using test::UserScript;
using test::waitUntil;

const QString kEllipsis = QStringLiteral("\u2026");

// The current directory also holds an empty folder, empty.
class MainWindowTest : public test::FolderFixture {
  protected:
    MainWindowTest() { QDir(root_).mkdir(QStringLiteral("empty")); }

    // Until Download is enabled and the instrument has the byte that sends it to its boot loader.
    static bool waitFound(TForm1& form, FarEnd& instrument) {
        return waitUntil(
            [&] {
                return form.DownloadButton->isEnabled() && !instrument.received().empty() &&
                       instrument.received().back() == kBootByte;
            },
            10000);
    }
};

TEST_F(MainWindowTest, StatusLinesSayWhatItSearchesWhereItFoundItAndWhatItWouldSend) {
    FarEnd silent;
    SimulatedInstrument qx;
    ports_ = {silent.path(), qx.path()};
    auto form = openForm();
    EXPECT_EQ(form->FirmwareStatus->text(),
              QStringLiteral("Cannot Open: QX.hex (no such file)"));  // the current directory
    ASSERT_TRUE(form->openFolder(QStringLiteral("qx-3.0")));

    EXPECT_EQ(form->SearchStatus->text(),
              QStringLiteral("Searching for the instrument on %1, %2 ")
                      .arg(QString::fromStdString(silent.path().substr(5)),
                           QString::fromStdString(qx.path().substr(5))) +
                  kEllipsis);
    EXPECT_EQ(form->FirmwareStatus->text(), QStringLiteral("Firmware 3.0 from qx-3.0"));
    EXPECT_EQ(form->FirmwareStatus->toolTip(), QStringLiteral("QX.hex and QX.eep are read from ") +
                                                   QDir::toNativeSeparators(firmware_.path()));
    keepPicture(*form, "qxbooter-main-searching.png");

    ASSERT_TRUE(waitFound(*form, qx));
    EXPECT_EQ(form->SearchStatus->text(),
              QStringLiteral("Found the instrument on ") + QString::fromStdString(qx.path()));
    keepPicture(*form, "qxbooter-main-found.png");

    // The files are read again whenever the folder is chosen: one broken since, one missing.
    struct Case {
        const char* eeprom;  // QX.eep's text; null: no such file
        const char* said;
    };
    const Case cases[] = {
        {":0400000012345678FF\n", "QX.eep, line 1: checksum mismatch"},
        {nullptr, "Cannot Open: QX.eep (no such file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const QString eeprom = firmware_.filePath(QStringLiteral("QX.eep"));
        if (c.eeprom != nullptr) {
            writeFile(eeprom, c.eeprom);
        } else {
            ASSERT_TRUE(QFile::remove(eeprom));
        }
        ASSERT_TRUE(form->openFolder(firmware_.path()));
        EXPECT_TRUE(form->FirmwareStatus->text().startsWith(QLatin1String(c.said)))
            << form->FirmwareStatus->text().toStdString();
        EXPECT_FALSE(form->firmware().loaded());
        if (c.eeprom != nullptr) {
            keepPicture(*form, "qxbooter-main-bad-file.png");
        }
    }
    EXPECT_EQ(form->SearchStatus->text(),
              QStringLiteral("Found the instrument on ") + QString::fromStdString(qx.path()));
    EXPECT_TRUE(reports.empty());
}

// Choose… opens a folder chooser beside the drop; the folder chosen is read at once.
TEST_F(MainWindowTest, ChooseOpensAFolderChooserWhoseFolderIsRead) {
    auto form = openForm();
    EXPECT_TRUE(form->ChooseButton->isVisible());
    QTest::mouseClick(form->ChooseButton, Qt::LeftButton);
    auto* chooser = form->findChild<QFileDialog*>(QStringLiteral("ChooseFolder"));
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(chooser->isVisible());
    EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
    chooser->setDirectory(root_);
    chooser->selectFile(QStringLiteral("qx-3.0"));
    QMetaObject::invokeMethod(chooser, "accept");  // its Choose button
    EXPECT_EQ(form->folder(), firmware_.path());
    EXPECT_EQ(form->FirmwareStatus->text(), QStringLiteral("Firmware 3.0 from qx-3.0"));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("QX Booter V3.0 - qx-3.0"));
}

// Ports named on the command line: one the system does not have is said while the search goes
// on; a long one is cut in the middle of the port field, whole in its tooltip.
TEST_F(MainWindowTest, NamedPortsThatDoNotExistAreSaidAndALongNameFitsTheField) {
    const std::string missing = "/dev/qx-no-such-port";
    {
        auto form = openForm({missing});
        ASSERT_TRUE(waitUntil(
            [&] { return !form->SearchStatus->text().startsWith(QLatin1String("Searching")); },
            5000));
        EXPECT_EQ(form->SearchStatus->text(),
                  QStringLiteral("No such port: /dev/qx-no-such-port; still looking ") + kEllipsis);
    }

    SimulatedInstrument qx;
    const QString byId = root_ + QStringLiteral("/usb-FTDI_FT232R_USB_UART_A10KQX30-if00-port0");
    ASSERT_TRUE(QFile::link(QString::fromStdString(qx.path()), byId));
    auto form = openForm({missing, byId.toStdString()});
    ASSERT_TRUE(waitUntil(
        [&] { return form->SearchStatus->text().startsWith(QLatin1String("No such port")); },
        5000));
    EXPECT_EQ(
        form->SearchStatus->text(),
        QStringLiteral("No such port: /dev/qx-no-such-port; searching for the instrument on ") +
            byId + QStringLiteral(" ") + kEllipsis);
    ASSERT_TRUE(waitFound(*form, qx));
    EXPECT_EQ(form->SearchStatus->text(), QStringLiteral("Found the instrument on ") + byId);
    EXPECT_EQ(form->CName->toolTip(), byId);
    EXPECT_TRUE(form->CName->text().contains(kEllipsis)) << form->CName->text().toStdString();
    EXPECT_TRUE(form->CName->text().endsWith(QLatin1String("port0")));
    EXPECT_LE(form->CName->fontMetrics().horizontalAdvance(form->CName->text()),
              form->CName->width() - 8);
    // What the field must show whole.
    EXPECT_LT(form->CName->fontMetrics().horizontalAdvance(QStringLiteral("/dev/ttyUSB0")),
              form->CName->width() - 8);
}

// GNOME's button order puts Cancel first; the prompt's OK is still its default and has the
// focus, so Enter means OK and Escape Cancel.
class GnomeButtonOrder : public QProxyStyle {
  public:
    GnomeButtonOrder() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_DialogButtonLayout) {
            return QDialogButtonBox::GnomeLayout;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

TEST_F(MainWindowTest, ThePromptsOkIsItsDefaultButtonInGnomesButtonOrder) {
    const QString previousStyle = QApplication::style()->name();
    QApplication::setStyle(new GnomeButtonOrder);
    SimulatedInstrument qx;
    ports_ = {qx.path()};
    auto form = openForm();
    ASSERT_TRUE(form->openFolder(firmware_.path()));
    ASSERT_TRUE(waitFound(*form, qx));

    struct Case {
        Qt::Key key;
        bool downloads;
    };
    for (const Case c : {Case{Qt::Key_Escape, false}, Case{Qt::Key_Return, true}}) {
        SCOPED_TRACE(c.key == Qt::Key_Return ? "Enter" : "Escape");
        const std::size_t sent = qx.received().size();
        bool cancelFirst = false;
        bool okDefault = false;
        bool okFocused = false;
        bool dialogShown = false;
        UserScript user;
        user.when([] { return test::modalBox("FirmwareUpdate") != nullptr; },
                  [&] {
                      QMessageBox* box = test::modalBox("FirmwareUpdate");
                      QAbstractButton* ok = box->button(QMessageBox::Ok);
                      QAbstractButton* cancel = box->button(QMessageBox::Cancel);
                      cancelFirst = cancel->x() < ok->x();
                      okDefault = box->defaultButton() == ok;
                      okFocused = box->focusWidget() == ok;  // whether or not the window is active
                      QTest::keyClick(box, c.key);
                  });
        if (c.downloads) {
            user.when([&] { return boot.isVisible(); },
                      [&] {
                          dialogShown = true;
                          boot.close();
                      });
        }
        form->DownloadButton->click();
        ASSERT_TRUE(user.done());
        EXPECT_TRUE(cancelFirst) << "not GNOME's order";
        EXPECT_TRUE(okDefault);
        EXPECT_TRUE(okFocused);
        EXPECT_EQ(dialogShown, c.downloads);
        if (!c.downloads) {
            EXPECT_EQ(qx.received().size(), sent);
        }
    }
    QApplication::setStyle(previousStyle);
}

// The instrument went away while the prompt was open: OK says so, and nothing is sent.
TEST_F(MainWindowTest, AnInstrumentLostWhileThePromptIsOpenIsSaidOnOk) {
    SimulatedInstrument qx;
    ports_ = {qx.path()};
    auto form = openForm();
    ASSERT_TRUE(form->openFolder(firmware_.path()));
    ASSERT_TRUE(waitFound(*form, qx));
    const std::size_t sent = qx.received().size();

    bool bootShown = false;
    UserScript user;
    user.when([] { return test::modalBox("FirmwareUpdate") != nullptr; }, [&] { qx.hangUp(); })
        .when([&] { return !form->DownloadButton->isEnabled(); },  // searching again
              [] { test::modalBox("FirmwareUpdate")->button(QMessageBox::Ok)->click(); });
    QObject::connect(&boot, &TBoot::downloadFinished, [&] { bootShown = true; });
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());

    auto* lost = form->findChild<QMessageBox*>(QStringLiteral("InstrumentLost"));
    ASSERT_NE(lost, nullptr);
    EXPECT_TRUE(lost->isVisible());
    EXPECT_TRUE(lost->text().contains(QString::fromStdString(qx.path())))
        << lost->text().toStdString();
    EXPECT_FALSE(boot.isVisible());
    EXPECT_FALSE(bootShown);
    EXPECT_EQ(qx.received().size(), sent);
    EXPECT_TRUE(form->SearchStatus->text().startsWith(QLatin1String("Searching")));
    lost->close();
}

// Another QX.hex opened while the prompt is open (a second start hands its folder over): the
// download sends the firmware the user was asked about, and the new folder is taken after it.
TEST_F(MainWindowTest, AFolderHandedOverAtThePromptIsTakenAfterTheDownload) {
    const HexImage flash = loadHex(firmware_.filePath(QStringLiteral("QX.hex")).toStdString(),
                                   kFlashSize, kFlashPageSize);
    SimulatedInstrument qx;
    ports_ = {qx.path()};
    auto form = openForm();
    ASSERT_TRUE(form->openFolder(firmware_.path()));
    ASSERT_TRUE(waitFound(*form, qx));
    const std::string empty = (root_ + QStringLiteral("/empty")).toStdString();

    QString status;
    QString folderDuring;
    UserScript user;
    user.when([] { return test::modalBox("FirmwareUpdate") != nullptr; },
              [&] {
                  form->takeHandedFolder(empty);
                  test::modalBox("FirmwareUpdate")->button(QMessageBox::Ok)->click();
              })
        .when([&] { return boot.isVisible() && boot.Status->text().startsWith("Version"); },
              [&] {
                  status = boot.Status->text();
                  folderDuring = form->folder();
                  boot.close();
              });
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());

    EXPECT_EQ(status, QStringLiteral("Version 3.0 Programmed"));
    EXPECT_EQ(folderDuring, firmware_.path());
    EXPECT_EQ(qx.model().flashPagesWritten(), flash.pages);
    EXPECT_TRUE(std::equal(flash.bytes.begin(), flash.bytes.begin() + flash.pages * kFlashPageSize,
                           qx.model().flash().begin()));
    EXPECT_EQ(form->folder().toStdString(), empty);
    EXPECT_EQ(form->FirmwareStatus->text(), QStringLiteral("Cannot Open: QX.hex (no such file)"));
    EXPECT_TRUE(reports.empty());
}

// The fixed place where it fits the screen, centred where it would fall off it (a scale of 2
// on 1280 x 800 leaves 640 x 400).
TEST(WindowPositionTest, FixedWhereItFitsCentredWhereNot) {
    struct Case {
        const char* name;
        QRect wanted;
        QRect available;
        QPoint expected;
    };
    const Case cases[] = {
        {"fits", {548, 250, 310, 190}, {0, 0, 1280, 800}, {548, 250}},
        {"off the right and bottom", {548, 250, 310, 190}, {0, 0, 640, 400}, {165, 105}},
        {"a second screen's origin", {548, 250, 310, 190}, {1280, 0, 640, 400}, {1445, 105}},
        {"larger than the screen", {548, 250, 700, 500}, {0, 0, 640, 400}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windowPosition(c.wanted, c.available), c.expected);
    }
}

// A socket that nobody listens on, as a program killed without closing leaves it.
void leaveStaleSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    ASSERT_LT(static_cast<std::size_t>(name.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(path));
}

// The program itself, started a second time with a folder relative to its own directory: it
// hands the folder to the first, which takes it as a drop and is raised, and ends at once. The
// first was started over a socket a killed program left behind. A folder whose name is in no
// encoding is read all the same, by the bytes given.
TEST_F(MainWindowTest, ASecondStartHandsItsFolderToTheFirstAndEnds) {
    const std::string noEncoding = root_.toStdString() + "/qx-\xff\xfe";
    ASSERT_TRUE(std::filesystem::create_directory(noEncoding));
    for (const char* file : {"QX.hex", "QX.eep"}) {
        std::filesystem::copy_file(firmware_.filePath(QLatin1String(file)).toStdString(),
                                   noEncoding + "/" + file);
    }

    const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString name = ProgramServer::userServerName();
    EXPECT_TRUE(name.startsWith(runtime.path())) << name.toStdString();
    leaveStaleSocket(name);
    EXPECT_FALSE(ProgramServer::handOver("/somewhere", name)) << "nobody listens there";

    ProgramServer server;
    ASSERT_TRUE(server.listen(name));
    auto form = openForm();
    QObject::connect(
        &server, &ProgramServer::folderHanded, form.get(),
        [&form](const QByteArray& path) { form->takeHandedFolder(path.toStdString()); });

    struct Case {
        std::string argument;
        QString folder;
    };
    const Case cases[] = {
        {"qx-3.0/QX.hex", firmware_.path()},
        {"qx-\xff\xfe", QFile::decodeName(QByteArray::fromStdString(noEncoding))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        testkit::ChildOptions options;
        options.env = {"QT_QPA_PLATFORM=offscreen",
                       "XDG_RUNTIME_DIR=" + runtime.path().toStdString()};
        options.workDir = root_.toStdString();
        options.stderrOnPipe = true;
        testkit::ChildProcess second(QXBOOTER_PATH, {c.argument}, options);
        ASSERT_TRUE(waitUntil([&] { return !second.running(); }, 20000)) << "it opened a window";
        EXPECT_EQ(second.wait(), 0) << second.errors();
        ASSERT_TRUE(waitUntil([&] { return form->folder() == c.folder; }, 5000))
            << form->folder().toStdString();
        EXPECT_TRUE(form->firmware().loaded()) << form->firmware().problem().toStdString();
        EXPECT_TRUE(form->FirmwareStatus->text().startsWith(QLatin1String("Firmware 3.0 from qx-")))
            << form->FirmwareStatus->text().toStdString();
    }
    EXPECT_TRUE(reports.empty());

    qputenv("XDG_RUNTIME_DIR", previousRuntime);
}

}  // namespace
}  // namespace qx
