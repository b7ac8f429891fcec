#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>

#include "download/DownloadMachine.h"
#include "serial/SerialPort.h"

namespace qx {

// Runs the download machine over a SerialPort on the Qt event loop, for the dialog and the
// command line alike: the 20 ms step timer and the 200 ms reply timer, the receive wiring, the
// preparation of the port, the loss of the port and the end. The machine's events go to the
// view as they happen, but for the end, which comes from the event loop once the machine and
// the driver have returned: a view may then stop, start or drop the driver. It keeps no state
// outside itself, so several drivers (one per port) can run in one event loop.
class DownloadDriver : public QObject, private DownloadLine, private DownloadView {
    Q_OBJECT

  public:
    static constexpr int kStepMs = 20;  // Timer1: one step of the entry sequence and the end
    static constexpr int kReplyTimeoutMs = 200;  // Timer2: a page's reply time-out
    // How long whenSent() waits at most: beyond the port's own 1000 ms write time-out. Runs on
    // the child timer "sendLimit".
    static constexpr int kSendLimitMs = 1500;
    // What connectionLost() and the end say when the finish frames stayed in the PC.
    static const QString kFinishNotSent;

    // Its machine gives up after DownloadMachine::kMaxRestartsInRow restarts of one page in a
    // row, unless told another limit.
    explicit DownloadDriver(DownloadView& view, QObject* parent = nullptr);
    ~DownloadDriver() override;

    DownloadMachine& machine() { return machine_; }
    const DownloadMachine& machine() const { return machine_; }
    QTimer* stepTimer() { return &stepTimer_; }
    QTimer* replyTimer() { return &replyTimer_; }
    SerialPort* port() const { return port_; }  // the port, while a download has it

    // Starts a download of the firmware on the port: resets the machine, hands it what the port
    // receives, discards what waits in the port and begins (DownloadMachine::begin). From then
    // on a loss of the port ends the download (Lost, with the port's words) and comes as
    // connectionLost() too. Throws std::invalid_argument, having let go of the port, when an
    // image has no pages to send.
    void start(SerialPort& port, const Firmware& firmware, bool sendBoot);
    // What stop() does with the bytes that still wait in the port, in both directions.
    enum class Pending { Keep, Discard };
    // Ends the download wherever it is (nothing more is written) and lets go of the port; an
    // end not yet told is not told. Harmless when nothing runs. The finish frames, once
    // written, are never discarded.
    void stop(Pending pending);

    // Either way a download is programmed only once both finish frames have left the PC
    // (SerialPort::drainOutput). The dialog's end comes on the tick after the second, or when
    // it has left if that is later; the command line's (on) as soon as it has left. A port lost
    // meanwhile still ends it programmed; frames the port gave up on, or still held after
    // kSendLimitMs, end it as a loss (Lost, connectionLost() with kFinishNotSent).
    void setEndWhenSent(bool on) { endWhenSent_ = on; }
    // Calls `then` from the event loop as soon as every byte written to `port` has left the PC
    // (SerialPort::drainOutput), or once the port gave some up, or after kSendLimitMs. A later
    // call or stop() cancels it.
    void whenSent(SerialPort& port, std::function<void()> then);

    // The events, as the timers and the port deliver them.
    void stepTick();
    void replyTimeout();
    void received(SerialPort& port);

  signals:
    // The port went away while the download had it, or kept its finish frames; the driver has
    // told the machine and let go of the port. From the event loop, after the view has been
    // told how the download ended. device is the port's path, what the port's own words (or
    // kFinishNotSent).
    void connectionLost(const QString& device, const QString& what);

  private:
    void portLost(const QString& what);
    void tellLost(const QString& device, const QString& what);
    void tellLater();
    void tellQueued();
    void release();
    // whenSent's wait; sent is false when the bytes did not all leave.
    void whenDrained(SerialPort& port, std::function<void(bool sent)> then);
    void checkSent(bool limitPassed);
    void endOnceSent(bool sent);

    // DownloadLine
    bool writeBytes(ByteView bytes) override;
    void startStepTimer() override;
    void stopStepTimer() override;
    void restartReplyTimer() override;
    void stopReplyTimer() override;
    void detachReceiver() override;
    // DownloadView: the machine's events, passed on
    void on(const DownloadEvent& event) override;

    DownloadView& view_;
    DownloadMachine machine_;
    // What the event loop tells next (tellLater): the end, then the loss.
    struct Lost {
        QString device;
        QString what;
    };
    std::optional<event::Ended> endToTell_;
    std::optional<Lost> lostToTell_;
    bool tellPosted_ = false;
    QTimer stepTimer_;
    QTimer replyTimer_;
    QPointer<SerialPort> port_;  // a port that is destroyed first is not touched
    QMetaObject::Connection lostConnection_;
    bool endWhenSent_ = false;

    QTimer sentPoll_;
    QTimer sentLimit_;
    QPointer<SerialPort> sentPort_;
    std::function<void(bool)> sentThen_;
};

}  // namespace qx
