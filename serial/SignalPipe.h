#pragma once

#include <QObject>

#include <csignal>
#include <initializer_list>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

class QSocketNotifier;

namespace qx {

// Brings signals onto the event loop: the handler only writes the signal's number to a pipe,
// and received() is emitted from the loop when it is read. While one exists, the first and the
// second signal caught (of any of its kinds) each come through received(), so that a run can
// stop at the first and abandon what is under way at the second; the third ends the process at
// once, from the handler, by that signal as if nobody had caught it (a shell sees 128 + its
// number), so that a program whose loop is stuck can still be stopped. A signal ignored when it
// is made stays ignored (the program runs under nohup, or as a shell's job in the background).
// The handlers in place before come back when it goes. One at a time.
//
// On Windows the console's events stand in: Ctrl+C and Ctrl+Break come as SIGINT, the console
// window closed, a logoff or a shutdown as SIGTERM, each only where that number is in the list
// (others, SIGHUP among them, do not exist there). Windows ends the process once the handler of
// a close returns, so that handler waits (up to the few seconds Windows allows) until this
// object is gone, that is until the run has stopped. The third event goes on to the console's
// next handler, by default the one that ends the process.
class SignalPipe : public QObject {
    Q_OBJECT

  public:
    // The caught signals that come through received(); the next one ends the process.
    static constexpr int kDelivered = 2;

    // throws std::system_error
    explicit SignalPipe(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~SignalPipe() override;

  signals:
    void received(int signal);

  private:
    void drain();

#ifndef _WIN32
    struct Previous {
        int signal;
        struct sigaction action;
    };
    std::vector<Previous> previous_;
#endif
    std::unique_ptr<QSocketNotifier> notifier_;
};

// While one exists, SIGINT and SIGTERM (and SIGHUP where there is one; on Windows: Ctrl+C and
// the console's close) end the process at once, with "Interrupted" on standard error and
// exitCode. For work done outside the event loop, where the pipe would be read only once it is
// over, that leaves nothing to undo (reading the HEX files). A signal ignored when it is made
// stays ignored, as SignalPipe leaves it. The handlers in place before come back when it goes.
class ExitOnSignal {
  public:
    explicit ExitOnSignal(int exitCode);
    ~ExitOnSignal();
    ExitOnSignal(const ExitOnSignal&) = delete;
    ExitOnSignal& operator=(const ExitOnSignal&) = delete;

#ifndef _WIN32
  private:
    struct Previous {
        int signal;
        struct sigaction action;
    };
    std::vector<Previous> previous_;
#endif
};

}  // namespace qx
