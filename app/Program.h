#pragma once

class QApplication;

namespace qx {

// What both executables set up before their first window: the name the error box shows in
// its caption, the program's icon and the error box as the reporter of unexpected errors.
void setUpApplication(QApplication& app);

}  // namespace qx
