#pragma once

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "link/Bytes.h"
#include "link/ProbePort.h"

namespace qx {

// A serial port that failed: what() reads "Cannot open /dev/ttyUSB0: Permission denied", naming
// the port as the user knows it (COM7 on Windows, never \\.\COM7); port() is the path opened.
// Decisions go by kind(); the texts are for people.
class SerialError : public std::runtime_error {
  public:
    enum class Kind {
        NotFound,      // no such device (never was, or unplugged)
        Permission,    // the user may not open it (on Linux: not in the dialout group)
        Busy,          // another program has it open or holds its lock
        StaleLock,     // a lock file whose process is gone, which we may not remove
        SpeedRefused,  // the device cannot run the line's speed (a UART whose clock cannot)
        Lost,          // the device went away or failed while in use
        NotSerial,     // no serial port: a file, a directory, a device that is no terminal
        Other,
    };

    SerialError(const std::string& action, std::string port, std::string reason,
                Kind kind = Kind::Other);

    const std::string& port() const { return port_; }
    const std::string& reason() const { return reason_; }
    Kind kind() const { return kind_; }

  private:
    std::string port_;
    std::string reason_;
    Kind kind_;
};

// The kind of a failed call, from what Qt SerialPort says and the system's error code (errno, or
// GetLastError on Windows) taken right after the call: Qt alone folds "in use" into its
// PermissionError.
SerialError::Kind serialErrorKind(QSerialPort::SerialPortError error, int systemError);

// Whether a port could not be opened for want of permission: the one place that decides it.
bool lacksPermission(const SerialError& failure);

// Whether a port was kept from us by something the user can see to: a permission, another
// program that holds it, a stale lock file. A missing or failing device is not.
bool keptFromUs(const SerialError& failure);

// What a user refused a port for lack of permission can do about it; empty where the system has
// no such remedy to name.
std::string permissionAdvice();

// The instrument's serial line: QSerialPort with our fixed line settings (link/LineSettings.h)
// and the few operations the program needs. Everything runs on the thread that owns it (the
// UI thread); nothing here blocks but for the last bytes' way out: close() for at most
// kCloseDrainMs, drainOutput() for what the hardware still holds.
//
// Failures:
// - open() throws SerialError naming the port and the system's reason; the port stays closed.
//   Modem lines that cannot be set (a pseudo-terminal has none) are not a failure. Off
//   Windows, what opens but is no terminal (a file, a directory, /dev/null) fails as "not a
//   serial port" (NotSerial); a missing or forbidden one keeps the system's reason. Where Qt
//   SerialPort's lock file stands in the way, the reason says what it found there: "in use by
//   PID 1234 (minicom)" (Busy), or "stale lock file /run/lock/LCK..ttyS0 cannot be removed"
//   (StaleLock); only a device that refuses us itself is Permission. A device that does not run
//   at the line's speed once set (the speed read back differs) fails as SpeedRefused, "cannot
//   run at 500000 baud", and is closed again before anything is sent.
// - A write fails one way: the port is lost. When the device goes away (adapter unplugged, far
//   end of a pty closed) or the system refuses the bytes, isOpen() is false at once, the port
//   closes and portLost() is emitted once, from the event loop, with the system's words. Until
//   the next open(), writes are dropped quietly: the owner stops on portLost(). Only a write to
//   a port that was never opened (a caller's mistake) throws SerialError.
//   Bytes the system cannot take at once wait in the port and go out from the event loop;
//   output that has been waiting 1000 ms (a stalled line) is discarded without an error.
// - close() sends what was written before it (see there): the last bytes of a download or a
//   probe are never thrown away by the close itself.
class SerialPort : public QObject, public ProbePort {
    Q_OBJECT

  public:
    // sender is this port; count is the number of bytes waiting at that moment.
    using ReceiveHandler = std::function<void(SerialPort& sender, int count)>;

    explicit SerialPort(QObject* parent = nullptr);
    ~SerialPort() override;

    // The platform's device path (see devicePathFor in serial/PortList.h); used by the next open.
    void setDeviceName(const std::string& device) override;
    const std::string& deviceName() const { return deviceName_; }

    void open() override;
    bool isOpen() const override;
    // No error when already closed. Bytes still waiting are sent first: it blocks until they
    // have left the PC, for at most kCloseDrainMs (nothing is read meanwhile). What a stalled
    // line still holds then is dropped (Qt's buffer, and the system's queue, which the system's
    // own close would wait for). With nothing written since the last drain it costs no system
    // call.
    void close() override;
    static constexpr int kCloseDrainMs = 100;

    void write(ByteView bytes) override;
    void writeByte(std::uint8_t byte);
    // The device the open port is: off Windows "rdev:" and its device number, read from the open
    // descriptor (a symlink re-pointed since the open does not change it); on Windows the port's
    // name as listed, in capitals, without the \\.\ prefix. Empty while closed.
    std::string deviceIdentity() const;
    // Whether `path` still leads to the device this port has open: false once the name is gone
    // or leads to another device (a symlink re-pointed, an adapter swapped), and while closed.
    // On Windows, where a port's name cannot be pointed elsewhere, open is enough.
    bool leadsHere(const std::string& path) const;
    // Bytes accepted but not yet handed to the system.
    std::int64_t bytesToWrite() const;
    // True once every byte written has left: none waits in the port, nor (where the system
    // tells, as on Linux) in the driver's output queue. True when the port is closed.
    bool outputSent() const;

    // Where the bytes written stand, for an end that must know they went.
    enum class Output {
        Waiting,  // some wait in the port or in the system's output queue
        Sent,     // every byte written has left the PC; also when the port is closed
        GivenUp,  // the write time-out discarded some after the last write
    };
    // Returns at once while bytes wait. The call that finds the queues empty then waits for the
    // hardware to send what it still holds (tcdrain; FlushFileBuffers on Windows): the line has
    // no flow control, so that is at most a transmit buffer's time. Never called with bytes in
    // the system's queue, so a far end that stops reading cannot block it.
    Output drainOutput();

    // Reads return at once with what has arrived: false / empty when nothing is waiting.
    bool readByte(std::uint8_t& byte);
    Bytes readAll();
    int bytesAvailable() const;

    // Discards what waits in the given direction, here and in the driver.
    void purge(Direction direction) override;

    // Called from readyRead on the owner's thread, with what is waiting at that moment. The
    // handler may replace or clear itself while it runs. An exception it throws goes to
    // reportError and later notifications still come. If it leaves some bytes unread but read
    // at least one, it is called again for the rest from the event loop; if it reads none, the
    // bytes wait for the next arrival (so a handler that ignores data does not spin).
    void setReceiveHandler(ReceiveHandler handler);
    void clearReceiveHandler();

    // The 1000 ms write time-out's action: discards output still waiting. Runs from the timer
    // (child QTimer "writeTimeout"); harmless at any other time.
    void giveUpPendingOutput();

    // What portLost() says when the line hung up: the adapter was unplugged, the device was
    // switched off, or the far end of a pseudo-terminal was closed. The system gives no reason of
    // its own for that (what errno holds then is left over from some other call).
    static const QString kDisconnected;

  signals:
    // What happened, as a clause: kDisconnected, or for another failure of the line what the
    // failing call reported ("the device failed (Input/output error)").
    void portLost(QString what);

  private:
    void onReadyRead();
    void onError(QSerialPort::SerialPortError error);
    enum class LineState { Up, HungUp, Failed };
    LineState lineState() const;
    void markLost(const QString& what);
    // write()'s steps: straight to the driver while nothing is queued (what it did not take is
    // returned), then through QSerialPort's queue.
    ByteView writeStraight(ByteView bytes);
    void writeQueued(ByteView bytes);
    void requestLowLatency();
    bool speedTook() const;
    std::string readIdentity();
    void ignoreModemLineErrors();
    bool waitForOutputToLeave(int limitMs);
    void drainHardware();
    void discardQueuedOutput();
    [[noreturn]] void throwError(const char* action, const QString& reason,
                                 SerialError::Kind kind) const;

    QSerialPort port_;
    QTimer writeTimeout_;
    std::string deviceName_;
    std::string identity_;                    // deviceIdentity(), read once an open
    std::optional<unsigned long long> rdev_;  // off Windows: the open device's number
    ReceiveHandler handler_;
    bool renotifyPosted_ = false;
    bool lost_ = false;
    bool undrained_ = false;      // written since the hardware was last drained
    bool outputGivenUp_ = false;  // the write time-out discarded bytes after the last write
    bool closing_ = false;        // close() waits for output: receive handlers wait too
    int openGeneration_ = 0;      // tells a pending close after a loss that the port was reopened
};

}  // namespace qx
