#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace qx::cli {

// Brings SIGINT and SIGTERM onto the event loop: the handler only writes the signal's number
// to a pipe, and received() is emitted from the loop when it is read. While one exists, the
// first signal of each kind is caught; the second one acts as if nobody caught it, so a run
// that does not stop can still be stopped. One at a time.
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

}  // namespace qx::cli
