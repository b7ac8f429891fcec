// qxbooter: finds the QX instrument on a serial port and updates its firmware from QX.hex and
// QX.eep in the current directory.

#include <QApplication>

#include "app/BootMain.h"
#include "app/Program.h"
#include "download/BootLoader.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qx::setUpApplication(app);

    TBoot boot;  // hidden until a download; the main window borrows it
    TForm1 form(boot);
    qx::applyProgramIcon(form);
    qx::applyProgramIcon(boot);
    form.show();
    return app.exec();
}
