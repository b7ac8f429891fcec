// qxbooter: finds the QX instrument on a serial port and updates its firmware from QX.hex and
// QX.eep in the current directory.

#include <QApplication>

#include <cstdio>
#include <cstring>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "app/Program.h"

namespace {

const char kVersionText[] = "qxbooter 3.0\n";

const char kHelpText[] =
    "Usage: qxbooter [options]\n"
    "Updates the firmware of the QX instrument over a serial line: the desktop program.\n"
    "\n"
    "Start it in the folder that holds the firmware, QX.hex (flash) and QX.eep (EEPROM).\n"
    "It searches the serial ports for the instrument by itself; once the instrument\n"
    "answers, press Download, reset the instrument into its boot loader as the prompt\n"
    "asks, and press OK. A dialog shows the progress and ends with the firmware version.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Displays this help and exits.\n"
    "  -v, --version  Displays version information and exits.\n"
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
        return std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
    }
    QApplication app(argc, argv);
    qx::setUpApplication(app);

    TBoot boot;  // hidden until a download; the main window borrows it
    TForm1 form(boot);
    qx::applyProgramIcon(form);
    qx::applyProgramIcon(boot);
    form.show();
    return app.exec();
}
