#pragma once

#include <QObject>

#include <csignal>
#include <memory>

#ifndef _WIN32
#include <signal.h>
#endif

class QSocketNotifier;

namespace qx::cli {

// Brings SIGINT and SIGTERM onto the event loop: the handler only writes the signal's number
// to a pipe, and received() is emitted from the loop when it is read. While one exists, the
// first signal of each kind is caught; the second one acts as if nobody caught it, so a run
// that does not stop can still be stopped. One at a time.
//
// On Windows the console's events stand in: Ctrl+C and Ctrl+Break come as SIGINT, the console
// window closed, a logoff or a shutdown as SIGTERM. Windows ends the process once the handler
// of a close returns, so that handler waits (up to the few seconds Windows allows) until this
// object is gone, that is until the run has stopped.
class SignalPipe : public QObject {
    Q_OBJECT

  public:
    explicit SignalPipe(QObject* parent = nullptr);  // throws std::system_error
    ~SignalPipe() override;

  signals:
    void received(int signal);

  private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
};

// While one exists, SIGINT and SIGTERM (on Windows: Ctrl+C and the console's close) end the
// process at once, with "Interrupted" on standard error and exitCode. For work done outside
// the event loop, where the pipe would be read only once it is over, that leaves nothing to
// undo (reading the HEX files). The handlers in place before come back when it goes.
class ExitOnSignal {
  public:
    explicit ExitOnSignal(int exitCode);
    ~ExitOnSignal();
    ExitOnSignal(const ExitOnSignal&) = delete;
    ExitOnSignal& operator=(const ExitOnSignal&) = delete;

#ifndef _WIN32
  private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
#endif
};

}  // namespace qx::cli
