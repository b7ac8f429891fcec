#pragma once

class QApplication;
class QWidget;

namespace qx {

// What both executables set up before their first window: the name the error box shows in
// its caption, the program's icon and the error box as the reporter of unexpected errors.
void setUpApplication(QApplication& app);

// Gives a window the program's icon (the application's default does it too; this is for
// windows made before the application is set up).
void applyProgramIcon(QWidget& window);

}  // namespace qx
