#pragma once

class QApplication;
class TForm1;

namespace qx {

// What both executables set up before their first window: the name the error box shows in
// its caption, the program's icon and the error box as the reporter of unexpected errors.
void setUpApplication(QApplication& app);

// From now on SIGTERM (logout, kill), SIGHUP (the terminal gone) and SIGINT (Ctrl-C) end the
// program as closing the main window does (TForm1::closeProgram), so that the port is closed
// and its lock released. Nothing where the platform has no such signals.
void endOnSignals(TForm1& form);
// Once the event loop has ended: the program is closing as asked, and a further signal of those
// waits until it has (the windows gone, the port closed) instead of cutting it short.
void holdSignalsWhileEnding();

// A program with windows has no console on Windows: for what it prints (--help, --version, a
// usage error) it writes to the console of the command prompt it was started from, if any, and
// to standard output and error where they were redirected. Nothing elsewhere.
void useParentConsole();

}  // namespace qx
