#pragma once

#include <QObject>

#include <signal.h>

#include <initializer_list>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace qx {

// Brings POSIX signals onto the event loop: the handler only writes the signal's number to a
// pipe, and received() is emitted from the loop when it is read. While one exists, the first
// of each of its signals is caught; the next one acts as if nobody caught it, so a program
// whose loop is stuck can still be stopped. A signal ignored when it is made stays ignored (the
// program runs under nohup, or as a shell's job in the background). The handlers in place
// before come back when it goes. One at a time.
class SignalPipe : public QObject {
    Q_OBJECT

  public:
    // throws std::system_error
    explicit SignalPipe(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~SignalPipe() override;

  signals:
    void received(int signal);

  private:
    void drain();

    struct Previous {
        int signal;
        struct sigaction action;
    };
    std::vector<Previous> previous_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qx
