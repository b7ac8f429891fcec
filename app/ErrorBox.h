#pragma once

#include <QString>

class QMessageBox;

namespace qx {

// The application's standard error box: a critical message under the application's name,
// shown without blocking (no nested event loop, so the event being handled runs on). There is
// never more than one: an error that comes while the box is open replaces its text and adds to
// its count, so a burst of errors does not open a pile of windows. (A download's unexpected
// replies are not errors for it: the dialog counts them in a line of its own.) A long message
// is shortened (at most 400 characters in 10 lines, a long word broken after 60), so the box
// always fits on the screen.
class ErrorBox {
  public:
    static void show(const QString& message);
    static QMessageBox* current();  // the open box, or null
    static int count();             // errors since the open box appeared

    // Makes the box the program's error reporter (serial/ErrorReporter.h).
    static void install();
};

}  // namespace qx
