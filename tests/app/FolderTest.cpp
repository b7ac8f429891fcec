// The folder the desktop program reads QX.hex and QX.eep from: the command line's argument, a
// drop on the main window, or the current directory.

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "app/FirmwareFolder.h"
#include "download/Firmware.h"
#include "download/HexImage.h"
#include "serial/ErrorReporter.h"
#include "serial/FileNames.h"
#include "tests/app/FolderFixture.h"
#include "tests/app/UserScript.h"
#include "tests/support/WaitUntil.h"

#ifdef Q_OS_UNIX
#include "tests/support/SimulatedInstrument.h"
#endif

namespace qx {
namespace {

using test::keepPicture;
using test::UserScript;
using test::waitUntil;

const QString kCaption = QStringLiteral("QX Booter V3.0");

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// The firmware folder qx-3.0 also holds a .HEX file that is not an image at all, and a text file.
class FolderTest : public test::FolderFixture {
  protected:
    FolderTest() {
        writeFile(firmware_.filePath(QStringLiteral("firmware-3.1.HEX")), "not a HEX image\n");
        writeFile(firmware_.filePath(QStringLiteral("notes.txt")), "QX firmware 3.0\n");
    }

    static QMessageBox* folderBox(TForm1& form) {
        auto* box = form.findChild<QMessageBox*>(QStringLiteral("FolderError"));
        return box != nullptr && box->isVisible() ? box : nullptr;
    }
};

TEST_F(FolderTest, WithNoArgumentTheCurrentDirectoryIsReadAndTheCaptionIsAsDesigned) {
    auto form = openForm();
    EXPECT_TRUE(form->folder().isEmpty());
    EXPECT_EQ(form->windowTitle(), kCaption);
    EXPECT_EQ(form->toolTip(), QStringLiteral("QX.hex and QX.eep are read from ") + native(root_));
    // The files are named as ever, relative: read from wherever the current directory is.
    EXPECT_EQ(firmwareFile(form->folder(), kFlashFileName), QStringLiteral("QX.hex"));
    EXPECT_EQ(firmwareFile(form->folder(), kEepromFileName), QStringLiteral("QX.eep"));
}

struct PathCase {
    const char* path;     // as given on the command line, relative to the current directory
    const char* folder;   // the folder it names, under the current directory; null for none
    const char* problem;  // the box's text for none, the path in it under the current directory
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.path;
}

const PathCase kPathCases[] = {
    {"qx-3.0", "qx-3.0", nullptr},
    {"./qx-3.0/", "qx-3.0", nullptr},
    {"qx-3.0/QX.hex", "qx-3.0", nullptr},
    {"qx-3.0/QX.eep", "qx-3.0", nullptr},
    // Any HEX file names its folder, where still only QX.hex and QX.eep are read.
    {"qx-3.0/firmware-3.1.HEX", "qx-3.0", nullptr},
    {"qx-3.0/gone.eep", "qx-3.0", nullptr},
    {"qx-3.1", nullptr, "Folder not found: qx-3.1"},
    {"qx-3.1/QX.hex", nullptr, "Folder not found: qx-3.1"},
    {"qx-3.0/notes.txt", nullptr, "Neither a folder nor a .hex or .eep file: qx-3.0/notes.txt"},
};

class PathTest : public FolderTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTest, NamesTheFolderOrSaysWhyNotAndKeepsTheCurrentDirectory) {
    const PathCase& c = GetParam();
    auto form = openForm();
    const bool taken = form->openFolder(QString::fromUtf8(c.path));
    QMessageBox* box = folderBox(*form);
    if (c.folder != nullptr) {
        const QString folder = root_ + QLatin1Char('/') + QLatin1String(c.folder);
        EXPECT_TRUE(taken);
        EXPECT_EQ(form->folder(), folder);
        EXPECT_EQ(form->windowTitle(), kCaption + QStringLiteral(" - ") + QLatin1String(c.folder));
        EXPECT_EQ(form->toolTip(),
                  QStringLiteral("QX.hex and QX.eep are read from ") + native(folder));
        EXPECT_EQ(box, nullptr);
        return;
    }
    EXPECT_FALSE(taken);
    EXPECT_TRUE(form->folder().isEmpty());
    EXPECT_EQ(form->windowTitle(), kCaption);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("QX Booter"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    // The path in the text is whole and in the system's own form (backslashes on Windows).
    const QString problem = QString::fromUtf8(c.problem);
    const int at = problem.indexOf(QStringLiteral(": ")) + 2;
    EXPECT_EQ(
        box->text().toStdString(),
        (problem.left(at) + native(root_ + QLatin1Char('/') + problem.mid(at))).toStdString());
    EXPECT_EQ(box->informativeText(),
              QStringLiteral("QX.hex and QX.eep are read from ") + native(root_));
    if (std::string(c.path) == "qx-3.1") {
        keepPicture(*box, "qxbooter-folder-error.png");
    }
    // The box waits for the user without holding the search up.
    EXPECT_TRUE(form->Timer1->isActive());
    box->button(QMessageBox::Ok)->click();
    test::processPendingEvents();
    EXPECT_EQ(folderBox(*form), nullptr);
}

INSTANTIATE_TEST_SUITE_P(, PathTest, ::testing::ValuesIn(kPathCases));

TEST_F(FolderTest, AFolderNotFoundLaterKeepsTheFolderChosenBefore) {
    auto form = openForm();
    ASSERT_TRUE(form->openFolder(firmware_.path()));
    EXPECT_FALSE(form->openFolder(QStringLiteral("qx-3.1")));
    EXPECT_EQ(form->folder(), firmware_.path());
    ASSERT_NE(folderBox(*form), nullptr);
    EXPECT_EQ(folderBox(*form)->informativeText(),
              QStringLiteral("QX.hex and QX.eep are read from ") + native(firmware_.path()));
    folderBox(*form)->close();
}

// The check before the prompt holds the firmware the dialog sends: the folder's two files with
// the desktop's marker word; a check that fails holds none, so nothing checked earlier is sent.
TEST_F(FolderTest, TheCheckHoldsTheFolderFirmwareOrNoneAtAll) {
    FolderFirmware checked;
    const std::string folder = fileNameBytes(firmware_.path());
    ASSERT_TRUE(checked.load(folder)) << checked.problem().toStdString();
    const Firmware& firmware = checked.firmware();
    ASSERT_TRUE(firmware.flash);
    EXPECT_EQ(firmware.flash->file, folder + "/QX.hex");
    EXPECT_EQ(firmware.eeprom.file, folder + "/QX.eep");
    EXPECT_EQ(firmware.flash->image.pages, 20);
    EXPECT_EQ(firmware.eeprom.image.bytes[2], kDesktopMarkerWord & 0xFF);
    EXPECT_EQ(firmware.eeprom.image.bytes[3], kDesktopMarkerWord >> 8);
    EXPECT_EQ(checked.summary(), QStringLiteral("Firmware 3.0 from qx-3.0"));

    ASSERT_TRUE(QFile::remove(firmware_.filePath(kEepromFileName)));
    EXPECT_FALSE(checked.load(folder));
    EXPECT_FALSE(checked.loaded());
    EXPECT_EQ(checked.problem(), QStringLiteral("Cannot Open: QX.eep (no such file)"));
    EXPECT_EQ(checked.summary(), checked.problem());
}

TEST(StartArgumentsTest, TakesPortsAndAtMostOneFolderOrFile) {
    using Ports = std::vector<std::string>;
    struct Case {
        QStringList arguments;
        QString path;
        Ports ports;
        std::optional<QString> error;  // none: the arguments are fine
    };
    const QString needsName = QStringLiteral("--port needs a port name");
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{QStringLiteral("qx-3.0")}, QStringLiteral("qx-3.0"), {}, {}},
        {{QStringLiteral("/home/u/qx-3.0/QX.hex")},
         QStringLiteral("/home/u/qx-3.0/QX.hex"),
         {},
         {}},
        {{QStringLiteral("a"), QStringLiteral("b")},
         {},
         {},
         QStringLiteral("give at most one folder or file")},
        {{QStringLiteral("--folder"), QStringLiteral("qx-3.0")},
         {},
         {},
         QStringLiteral("unknown option '--folder'")},
        // Every spelling the command line takes, in the order given, the folder anywhere.
        {{QStringLiteral("--port"), QStringLiteral("/dev/ttyUSB1"), QStringLiteral("qx-3.0"),
          QStringLiteral("-p"), QStringLiteral("/dev/pts/3"), QStringLiteral("--port=COM4"),
          QStringLiteral("-p/dev/ttyS0")},
         QStringLiteral("qx-3.0"),
         {"/dev/ttyUSB1", "/dev/pts/3", "COM4", "/dev/ttyS0"},
         {}},
        {{QStringLiteral("-p"), QStringLiteral("qx-3.0")},
         {},
         {"qx-3.0"},
         {}},  // a port, no folder
        {{QStringLiteral("qx-3.0"), QStringLiteral("--port")}, {}, {}, needsName},
        {{QStringLiteral("--port=")}, {}, {}, needsName},
        {{QStringLiteral("--port"), QString()}, {}, {}, needsName},
        {{QStringLiteral("--ports"), QStringLiteral("x")},
         {},
         {},
         QStringLiteral("unknown option '--ports'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const StartArguments start = parseStartArguments(c.arguments);
        EXPECT_EQ(start.path, c.path);
        EXPECT_EQ(start.ports, c.ports);
        EXPECT_EQ(start.error, c.error);
    }
}

// A real drop on the main window, as a file manager makes it: URLs of files or folders.
TEST_F(FolderTest, DroppingAFolderOrOneOfItsFilesChoosesTheFolder) {
    const auto local = [this](const char* name) {
        return QUrl::fromLocalFile(firmware_.filePath(QLatin1String(name)));
    };
    struct Case {
        const char* name;
        QList<QUrl> urls;
        bool accepted;
    };
    const Case cases[] = {
        {"the flash file", {local("QX.hex")}, true},
        {"the folder", {QUrl::fromLocalFile(firmware_.path())}, true},
        {"both files", {local("QX.eep"), local("QX.hex")}, true},
        {"a text file", {local("notes.txt")}, false},
        {"a file elsewhere", {QUrl(QStringLiteral("https://example.org/qx-3.0/QX.hex"))}, false},
        {"no URL", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = openForm();
        EXPECT_TRUE(form->acceptDrops());
        QMimeData data;
        data.setUrls(c.urls);
        if (c.urls.isEmpty()) {
            data.setText(firmware_.path());
        }
        const QPoint at = form->DownloadButton->geometry().center();
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        EXPECT_EQ(enter.isAccepted(), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(form->folder().isEmpty());
            continue;
        }
        QDropEvent drop(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_EQ(form->folder(), firmware_.path());
        EXPECT_EQ(form->windowTitle(), kCaption + QStringLiteral(" - qx-3.0"));
        EXPECT_EQ(folderBox(*form), nullptr);
    }
}

#ifdef Q_OS_UNIX  // the simulated instrument is on a pty

// Started on a HEX file that is not an image, in a folder away from the current directory
// (which holds no firmware): the download sends that folder's QX.hex and QX.eep.
TEST_F(FolderTest, DownloadsQxHexAndQxEepFromTheFolderAFileNamed) {
    const HexImage flash =
        loadHex(firmware_.filePath(kFlashFileName).toStdString(), kFlashSize, kFlashPageSize);
    test::SimulatedInstrument qx;
    ports_ = {qx.path()};
    auto form = openForm();
    ASSERT_TRUE(form->openFolder(QStringLiteral("qx-3.0/firmware-3.1.HEX")));
    ASSERT_TRUE(waitUntil([&] { return form->DownloadButton->isEnabled(); }, 10000));

    QString status;
    UserScript user;
    user.answer("FirmwareUpdate", QMessageBox::Ok)
        .when(
            [&] {
                return boot.isVisible() && boot.Status->text().startsWith(QLatin1String("Version"));
            },
            [&] {
                status = boot.Status->text();
                boot.close();
            });
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());

    EXPECT_EQ(status, QStringLiteral("Version 3.0 Programmed"));
    EXPECT_EQ(qx.model().flashPagesWritten(), flash.pages);
    EXPECT_TRUE(std::equal(flash.bytes.begin(), flash.bytes.begin() + flash.pages * kFlashPageSize,
                           qx.model().flash().begin()));
    EXPECT_TRUE(qx.model().violations().empty());
    EXPECT_TRUE(reports.empty());
}

#endif

}  // namespace
}  // namespace qx
