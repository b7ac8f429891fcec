// qxbooter: finds the QX instrument on a serial port (the system's, or those named with --port)
// and updates its firmware from QX.hex and QX.eep in the current directory, or in the folder
// given on the command line.

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "app/FirmwareFolder.h"
#include "app/Program.h"
#include "serial/FileNames.h"

namespace {

const char kVersionText[] = "qxbooter " QX_VERSION "\n";

const char kHelpText[] =
    "Usage: qxbooter [options] [--port PORT]... [FOLDER | FILE]\n"
    "Updates the firmware of the QX instrument over a serial line: the desktop program.\n"
    "\n"
    "The firmware is two files, QX.hex (flash) and QX.eep (EEPROM). They are read from\n"
    "FOLDER, or from the folder that holds FILE (QX.hex, QX.eep or any .hex or .eep\n"
    "file; only QX.hex and QX.eep are ever read there), or, with no argument, from the\n"
    "current directory. A folder that does not exist is reported in a box and the\n"
    "current directory is used. A folder or file dropped on the main window chooses the\n"
    "folder in the same way. The title shows the folder's name, the tooltip its path.\n"
    "\n"
    "It searches the serial ports for the instrument by itself (only the ports named\n"
    "with --port, if any); once the instrument answers, press Download, reset the\n"
    "instrument into its boot loader as the prompt asks, and press OK. A dialog shows\n"
    "the progress and ends with the firmware version.\n"
    "\n"
    "To try it without hardware, start the simulated instrument, which prints its\n"
    "terminal, and name that: qxsim & then qxbooter --port /dev/pts/N\n"
    "\n"
    "Options:\n"
    "  -h, --help         Displays this help and exits.\n"
    "  -v, --version      Displays version information and exits.\n"
    "  -p, --port <PORT>  Probe this port; repeatable, probed in the order given\n"
    "                     (default: the system's serial ports).\n"
    "\n"
    "Qt's standard options for programs with windows (such as -platform NAME or\n"
    "-style STYLE) are accepted as well.\n";

// Answered before the application exists, so that they need no display.
const char* textToPrint(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return kHelpText;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            return kVersionText;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* text = textToPrint(argc, argv)) {
        qx::useParentConsole();
        return std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
    }
    QApplication app(argc, argv);  // takes Qt's own options out of argv
    qx::setUpApplication(app);
#ifdef Q_OS_WIN
    // The wide command line: argv is in the ANSI code page, where a folder named 固件 is "??".
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const auto pathBytes = [&arguments](qsizetype at) { return qx::fileNameBytes(arguments[at]); };
#else
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QFile::decodeName(argv[i]));
    }
    // The folder is opened by the bytes given, as the command line does: a name in no encoding
    // does not survive a QString.
    const auto pathBytes = [argv](qsizetype at) { return std::string(argv[at + 1]); };
#endif
    const qx::StartArguments start = qx::parseStartArguments(arguments);
    if (start.error) {
        qx::useParentConsole();
        std::fprintf(stderr, "qxbooter: %s\nTry 'qxbooter --help'.\n",
                     start.error->toLocal8Bit().constData());
        return 2;
    }

    // A second start hands its folder to the first, which raises its window, and ends.
    const QString serverName = qx::ProgramServer::userServerName();
    const std::string path = start.pathAt < 0 ? std::string() : pathBytes(start.pathAt);
    std::string absolute = path;  // for the first program, which runs in a directory of its own
    if (!path.empty() && QFileInfo(start.path).isRelative()) {
        absolute = qx::fileNameBytes(QDir::currentPath()) + "/" + path;
    }
    const QByteArray handed = QByteArray::fromStdString(absolute);
    if (qx::ProgramServer::handOver(handed, serverName)) {
        return 0;
    }
    qx::ProgramServer server;
    server.listen(serverName);

    TBoot boot;  // hidden until a download; the main window borrows it
    TForm1 form(boot, {}, {}, start.ports);
    qx::endOnSignals(form);
    QObject::connect(
        &server, &qx::ProgramServer::folderHanded, &form,
        [&form](const QByteArray& path) { form.takeHandedFolder(path.toStdString()); });
    form.show();
    if (!path.empty()) {
        form.openFolderBytes(path);  // a folder not found is said in a box over the window
    }
    const int code = app.exec();
    qx::holdSignalsWhileEnding();
    return code;
}
