#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QApplication;
class QLocalServer;
class TForm1;

namespace qx {

// One program per user: the first start listens under a name of its user's, and a later start
// hands it the folder it was given (bytes, as a file name's) instead of opening a second window
// that would probe the same ports.
class ProgramServer : public QObject {
    Q_OBJECT

  public:
    explicit ProgramServer(QObject* parent = nullptr);
    ~ProgramServer() override;

    // The user's own name: a socket in the user's runtime folder; on Windows a pipe named after
    // the user.
    static QString userServerName();

    // Hands `path` (empty: none) to the program listening on `name`; true once it has all of it.
    // False at once when none listens there (no server, or a socket its program left behind).
    static bool handOver(const QByteArray& path, const QString& name);

    // Listens on `name`, taking over a socket a program that ended left behind. False when that
    // cannot be done; the program then runs on its own, as before there was a server.
    bool listen(const QString& name);

  signals:
    void folderHanded(const QByteArray& path);

  private:
    QLocalServer* server_;
};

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
