#include "serial/SerialPort.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QScopedValueRollback>

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "link/DevicePath.h"
#include "link/LineSettings.h"
#include "serial/ErrorReporter.h"
#include "serial/PortList.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#endif

namespace qx {

namespace {

static_assert(line::kDataBits == 8 && line::kStopBits == 2 && !line::kParity);
static_assert(!line::kHardwareFlowControl && !line::kSoftwareFlowControl);
static_assert(!line::kDtrActive && !line::kRtsActive);

std::string toStd(const QString& text) {
    return text.toStdString();
}

// The system's code for the call that just failed, before anything else can replace it.
int lastSystemError() {
#ifdef Q_OS_WIN
    return static_cast<int>(::GetLastError());
#else
    return errno;
#endif
}

#ifdef Q_OS_WIN
// Whether a failure reported with this reason means the device went away. The system's code
// comes to us only as its text: an overlapped read or write fails on another thread, and Qt
// passes its code on as the error string (and as UnknownError, "Not ready" having no error of
// its own there).
bool meansGone(const QString& reason) {
    for (const DWORD code :
         {ERROR_NOT_READY, ERROR_DEVICE_NOT_CONNECTED, ERROR_GEN_FAILURE, ERROR_OPERATION_ABORTED,
          ERROR_DEVICE_REMOVED, ERROR_BAD_COMMAND, ERROR_INVALID_HANDLE}) {
        if (reason == qt_error_string(static_cast<int>(code))) {
            return true;
        }
    }
    return false;
}
#endif

#ifdef Q_OS_LINUX
// The devices asked for low latency in this process (see requestLowLatency).
std::set<std::string>& lowLatencyAsked() {
    static std::set<std::string> devices;
    return devices;
}
#endif

#ifdef Q_OS_UNIX
// Whether the open failed because the device is no terminal at all: anything but a character
// device, or one without terminal settings (tcgetattr's ENOTTY, as /dev/null gives). Asked
// only of a failure that names no other cause, so a missing, forbidden or busy device keeps
// its own reason.
bool isNotSerial(const std::string& device, int systemError) {
    struct stat status {};
    if (::stat(devicePathFor(device).c_str(), &status) != 0) {
        return false;
    }
    return !S_ISCHR(status.st_mode) || systemError == ENOTTY;
}

// The lock file Qt SerialPort makes for a port (portName() as Qt has it, "ttyS0" or "pts/3"):
// LCK.. and the name with '/' as '_', in the first of its folders that is readable and holds
// the file or may be written. Empty when there is none.
std::string lockFileOf(const QString& portName) {
    static const char* const folders[] = {"/var/lock",         "/etc/locks", "/var/spool/locks",
                                          "/var/spool/uucp",   "/tmp",       "/var/tmp",
                                          "/var/lock/lockdev", "/run/lock"};
    std::string name = toStd(portName);
    std::replace(name.begin(), name.end(), '/', '_');
    for (const char* folder : folders) {
        const std::string path = std::string(folder) + "/LCK.." + name;
        if (::access(folder, R_OK) == 0 &&
            (::access(path.c_str(), F_OK) == 0 || ::access(folder, W_OK) == 0)) {
            return path;
        }
    }
    return {};
}

// A process's name as the system keeps it (at most 15 characters); empty when unknown.
std::string processName(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The file name of a process's program (what Qt compares with the name in its lock file); empty
// when unknown (another user's process, as a rule).
std::string programOf(long pid) {
    char target[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return {};
    }
    const std::string path(target, static_cast<std::size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

// Why a lock file keeps the port from us, as the reason of the open's failure; nothing when there
// is no lock file in the way. Qt's own files hold the PID, then the program's name, and stay
// locked (flock) for as long as their program has the port; UUCP-style ones ("%10d\n") hold only
// the PID. Qt takes over a lock whose process has ended, or whose PID now runs another program,
// so one still there then is one we may not remove.
std::optional<std::pair<std::string, SerialError::Kind>> lockInTheWay(const QString& portName) {
    using Kind = SerialError::Kind;
    const std::string path = lockFileOf(portName);
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::pair("locked by " + path, Kind::Busy);
    }
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::istringstream lines(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0));
    std::string pidLine;
    std::string program;
    std::getline(lines, pidLine);
    std::getline(lines, program);
    const long pid = std::strtol(pidLine.c_str(), nullptr, 10);
    if (pid <= 0) {
        return std::pair("locked by " + path, Kind::Busy);
    }
    const bool runs = held || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    const std::string runsNow = runs && !held ? programOf(pid) : std::string();
    const bool reused =
        !program.empty() && !runsNow.empty() && runsNow != program.substr(program.rfind('/') + 1);
    if (!runs || reused) {
        return std::pair("stale lock file " + path + " cannot be removed", Kind::StaleLock);
    }
    const std::string name = processName(pid);
    return std::pair(
        "in use by PID " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")"),
        Kind::Busy);
}
#endif

}  // namespace

SerialError::SerialError(const std::string& action, std::string port, std::string reason, Kind kind)
    : std::runtime_error(action + " " + userPortName(port) + ": " + reason),
      port_(std::move(port)),
      reason_(std::move(reason)),
      kind_(kind) {}

SerialError::Kind serialErrorKind(QSerialPort::SerialPortError error, int systemError) {
    using Kind = SerialError::Kind;
    switch (error) {
        case QSerialPort::DeviceNotFoundError:
            return Kind::NotFound;
        case QSerialPort::PermissionError:
#ifdef Q_OS_WIN
            // A COM port open in another program answers "access denied"; Windows has no
            // per-user right to a port to grant.
            return Kind::Busy;
#else
            // Qt reports EBUSY and a lock file held by another process the same way.
            return systemError == EACCES || systemError == EPERM ? Kind::Permission : Kind::Busy;
#endif
        case QSerialPort::ResourceError:
            return Kind::Lost;
        case QSerialPort::ReadError:
        case QSerialPort::WriteError:
#ifdef Q_OS_WIN
            // An unplugged adapter makes reads and writes fail with these, not a resource error.
            if (systemError == ERROR_NOT_READY || systemError == ERROR_DEVICE_NOT_CONNECTED ||
                systemError == ERROR_GEN_FAILURE || systemError == ERROR_OPERATION_ABORTED) {
                return Kind::Lost;
            }
#else
            if (systemError == EIO || systemError == ENXIO || systemError == ENODEV) {
                return Kind::Lost;
            }
#endif
            return Kind::Other;
        default:
            return Kind::Other;
    }
}

bool lacksPermission(const SerialError& failure) {
    return failure.kind() == SerialError::Kind::Permission;
}

bool keptFromUs(const SerialError& failure) {
    using Kind = SerialError::Kind;
    return failure.kind() == Kind::Permission || failure.kind() == Kind::Busy ||
           failure.kind() == Kind::StaleLock;
}

std::string permissionAdvice() {
#ifdef Q_OS_LINUX
    return "add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in again";
#else
    return {};
#endif
}

const QString SerialPort::kDisconnected = QStringLiteral("the device was disconnected or closed");

SerialPort::SerialPort(QObject* parent) : QObject(parent), port_(this), writeTimeout_(this) {
    writeTimeout_.setObjectName(QStringLiteral("writeTimeout"));
    writeTimeout_.setSingleShot(true);
    writeTimeout_.setTimerType(Qt::PreciseTimer);
    writeTimeout_.setInterval(line::kWriteTimeoutMs);
    connect(&writeTimeout_, &QTimer::timeout, this, &SerialPort::giveUpPendingOutput);
    connect(&port_, &QSerialPort::readyRead, this, &SerialPort::onReadyRead);
    connect(&port_, &QSerialPort::errorOccurred, this, &SerialPort::onError);
    connect(&port_, &QSerialPort::bytesWritten, this, [this] {
        if (port_.bytesToWrite() == 0) {
            writeTimeout_.stop();
        }
    });
}

SerialPort::~SerialPort() {
    handler_ = nullptr;
    close();
}

void SerialPort::setDeviceName(const std::string& device) {
    deviceName_ = device;
}

void SerialPort::open() {
    close();
    // A new open ends an earlier loss, and supersedes the close it scheduled.
    lost_ = false;
    ++openGeneration_;
    port_.setPortName(QString::fromStdString(deviceName_));
    port_.setBaudRate(line::kBaudRate);
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::TwoStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    port_.setReadBufferSize(line::kReceiveQueueBytes);
    port_.clearError();
#ifdef Q_OS_UNIX
    // A name that leads nowhere (an empty slot, an adapter unplugged) fails here, before Qt
    // SerialPort writes, syncs and removes a lock file for it: a station asks every pass.
    struct stat status {};
    if (::stat(devicePathFor(deviceName_).c_str(), &status) != 0 && errno == ENOENT) {
        throwError("Cannot open", QString::fromLocal8Bit(std::strerror(ENOENT)),
                   SerialError::Kind::NotFound);
    }
#endif
    if (!port_.open(QIODevice::ReadWrite)) {
        const int systemError = lastSystemError();
        const QSerialPort::SerialPortError error = port_.error();
        const QString reason = port_.errorString();
        port_.clearError();
        const SerialError::Kind kind = serialErrorKind(error, systemError);
#ifdef Q_OS_UNIX
        if (kind == SerialError::Kind::Other && isNotSerial(deviceName_, systemError)) {
            throwError("Cannot open", QStringLiteral("not a serial port"),
                       SerialError::Kind::NotSerial);
        }
        // Qt says "Permission error while locking the device" for every lock it could not take,
        // whatever errno its last call left: the lock file itself tells.
        if (error == QSerialPort::PermissionError) {
            if (const auto lock = lockInTheWay(port_.portName())) {
                throwError("Cannot open", QString::fromStdString(lock->first), lock->second);
            }
        }
#endif
        throwError("Cannot open", reason, kind);
    }
    identity_ = readIdentity();
    // Qt SerialPort has set the line as it opened: everything to check of it, and the little it
    // leaves to us, once an open, here. Nothing is set again while the port stays open.
    if (!speedTook()) {
        port_.close();
        throwError("Cannot open", QStringLiteral("cannot run at %1 baud").arg(line::kBaudRate),
                   SerialError::Kind::SpeedRefused);
    }
    ignoreModemLineErrors();
    requestLowLatency();
}

bool SerialPort::isOpen() const {
    return port_.isOpen() && !lost_;
}

void SerialPort::close() {
    writeTimeout_.stop();
    if (port_.isOpen()) {
        // Qt drops its own buffer on close and puts the old line settings back at once
        // (TCSANOW), which would send what the UART still holds at another speed.
        if (!lost_ && (undrained_ || port_.bytesToWrite() > 0)) {
            if (waitForOutputToLeave(kCloseDrainMs)) {
                drainHardware();
            } else {
                discardQueuedOutput();
            }
        }
        port_.close();
    }
    port_.clearError();
    undrained_ = false;
    outputGivenUp_ = false;
}

void SerialPort::write(ByteView bytes) {
    if (lost_) {
        return;  // already reported through portLost
    }
    if (!port_.isOpen()) {
        throwError("Cannot write to", QStringLiteral("the port is not open"),
                   SerialError::Kind::Other);
    }
    if (bytes.empty()) {
        return;
    }
    undrained_ = true;
    outputGivenUp_ = false;
    bytes = writeStraight(bytes);
    if (!bytes.empty() && !lost_) {
        writeQueued(bytes);
    }
}

ByteView SerialPort::writeStraight(ByteView bytes) {
#ifdef Q_OS_UNIX
    // With nothing queued, hand the bytes to the driver ourselves: QSerialPort would queue them
    // and arm its write notifier, one more pass of the event loop for every frame. Whatever the
    // driver cannot take at once goes through QSerialPort, so the order is kept.
    if (port_.bytesToWrite() > 0) {
        return bytes;
    }
    const ssize_t written = ::write(port_.handle(), bytes.data(), bytes.size());
    if (written >= 0) {
        return bytes.subspan(static_cast<std::size_t>(written));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return bytes;
    }
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    switch (lineState()) {
        case LineState::HungUp:
            markLost(kDisconnected);  // errno says only EIO, which adds nothing
            break;
        case LineState::Failed:
            markLost(QStringLiteral("the device failed (") + reason + QLatin1Char(')'));
            break;
        case LineState::Up:
            markLost(QStringLiteral("the system refused the bytes (") + reason + QLatin1Char(')'));
            break;
    }
    return {};
#else
    return bytes;
#endif
}

void SerialPort::writeQueued(ByteView bytes) {
    port_.clearError();
    const auto size = static_cast<qint64>(bytes.size());
    const bool taken = port_.write(reinterpret_cast<const char*>(bytes.data()), size) == size;
    // Hands the bytes to the system now, without waiting: waiting would run the event loop
    // inside our caller and could deliver a reply before the caller has finished its step.
    if (taken) {
        port_.flush();
    }
    if (lost_) {
        return;  // the write found the device gone; onError has scheduled portLost
    }
    if (taken && port_.error() == QSerialPort::ResourceError) {
        port_.clearError();  // the output queue is full: the rest goes when there is room
    } else if (!taken || port_.error() != QSerialPort::NoError) {
        const QString reason = port_.errorString();
        port_.clearError();
        markLost(QStringLiteral("the system refused the bytes (") + reason + QLatin1Char(')'));
        return;
    }
    if (port_.bytesToWrite() > 0 && !writeTimeout_.isActive()) {
        writeTimeout_.start();
    }
}

void SerialPort::writeByte(std::uint8_t byte) {
    write(ByteView(&byte, 1));
}

std::int64_t SerialPort::bytesToWrite() const {
    return port_.isOpen() ? port_.bytesToWrite() : 0;
}

bool SerialPort::outputSent() const {
    if (!isOpen()) {
        return true;
    }
    if (port_.bytesToWrite() > 0) {
        return false;
    }
#ifdef TIOCOUTQ
    int queued = 0;
    if (::ioctl(port_.handle(), TIOCOUTQ, &queued) == 0 && queued > 0) {
        return false;
    }
#endif
    return true;
}

SerialPort::Output SerialPort::drainOutput() {
    if (!isOpen()) {
        return Output::Sent;
    }
    if (outputGivenUp_) {
        return Output::GivenUp;
    }
    if (!outputSent()) {
        return Output::Waiting;
    }
    drainHardware();
    return Output::Sent;
}

void SerialPort::drainHardware() {
    if (!undrained_) {
        return;
    }
    undrained_ = false;
#ifdef Q_OS_UNIX
    // The system's queue is empty, so this waits only for the UART's FIFO and shift register;
    // on a pseudo-terminal it returns at once.
    while (::tcdrain(port_.handle()) != 0 && errno == EINTR) {
    }
#elif defined(Q_OS_WIN)
    // Qt has seen its last write complete, so the driver holds at most its transmit buffer.
    ::FlushFileBuffers(port_.handle());
#endif
}

bool SerialPort::waitForOutputToLeave(int limitMs) {
    const QDeadlineTimer deadline(limitMs);
    // A reply arriving meanwhile waits: no handler runs inside close().
    const QScopedValueRollback<bool> closing(closing_, true);
#ifdef Q_OS_UNIX
    for (;;) {
        if (port_.bytesToWrite() > 0) {
            port_.flush();  // writes what the system takes now; reads nothing
            port_.clearError();
        }
        int queued = 0;
        if (port_.bytesToWrite() == 0) {
#ifdef TIOCOUTQ
            if (::ioctl(port_.handle(), TIOCOUTQ, &queued) != 0) {
                queued = 0;
            }
#endif
            if (queued == 0) {
                return true;
            }
        }
        const qint64 leftMs = deadline.remainingTime();
        if (leftMs == 0 || lost_ || lineState() != LineState::Up) {
            return false;
        }
        if (queued > 0) {
            ::usleep(1000);  // a real UART sending its queue: no event tells when it is empty
        } else {
            pollfd descriptor{};
            descriptor.fd = port_.handle();
            descriptor.events = POLLOUT;
            ::poll(&descriptor, 1, static_cast<int>(leftMs));
        }
    }
#else
    while (port_.bytesToWrite() > 0) {
        const qint64 leftMs = deadline.remainingTime();
        if (leftMs == 0 || lost_) {
            return false;
        }
        const bool completed = port_.waitForBytesWritten(static_cast<int>(leftMs));
        port_.clearError();
        if (!completed && port_.bytesToWrite() > 0) {
            return false;  // timed out, or the write failed
        }
    }
    return !lost_;
#endif
}

void SerialPort::discardQueuedOutput() {
#ifdef Q_OS_UNIX
    // Only what the system still holds, which its close would wait for (up to 30 s). Never on a
    // pseudo-terminal, whose queue always reads empty: a flush there takes back what the far
    // end has not read yet.
    int queued = 0;
#ifdef TIOCOUTQ
    if (::ioctl(port_.handle(), TIOCOUTQ, &queued) != 0) {
        queued = 0;
    }
#endif
    if (queued > 0) {
        ::tcflush(port_.handle(), TCOFLUSH);
    }
#else
    port_.clear(QSerialPort::Output);
    port_.clearError();
#endif
}

bool SerialPort::readByte(std::uint8_t& byte) {
    char c = 0;
    if (!port_.isOpen() || !port_.getChar(&c)) {
        return false;
    }
    byte = static_cast<std::uint8_t>(c);
    return true;
}

Bytes SerialPort::readAll() {
    if (!port_.isOpen()) {
        return {};
    }
    const QByteArray data = port_.readAll();
    const auto* first = reinterpret_cast<const std::uint8_t*>(data.constData());
    return Bytes(first, first + data.size());
}

int SerialPort::bytesAvailable() const {
    return port_.isOpen() ? static_cast<int>(port_.bytesAvailable()) : 0;
}

void SerialPort::purge(Direction direction) {
    if (direction != Direction::Input) {
        writeTimeout_.stop();  // nothing is left waiting for it
    }
    if (port_.isOpen()) {
        port_.clear(direction == Direction::Input    ? QSerialPort::Input
                    : direction == Direction::Output ? QSerialPort::Output
                                                     : QSerialPort::AllDirections);
        port_.clearError();
    }
}

void SerialPort::setReceiveHandler(ReceiveHandler handler) {
    handler_ = std::move(handler);
}

void SerialPort::clearReceiveHandler() {
    handler_ = nullptr;
}

void SerialPort::giveUpPendingOutput() {
    writeTimeout_.stop();
    if (port_.isOpen() && port_.bytesToWrite() > 0) {
        port_.clear(QSerialPort::Output);
        port_.clearError();
        outputGivenUp_ = true;
    }
}

void SerialPort::onReadyRead() {
    if (!handler_ || !isOpen() || closing_) {
        return;  // the bytes wait for whoever attaches next (or a purge)
    }
    // A copy: the handler may replace or clear itself while it runs.
    const ReceiveHandler handler = handler_;
    const int before = bytesAvailable();
    try {
        handler(*this, before);
    } catch (const std::exception& e) {
        reportError(e.what());
    } catch (...) {
        reportError("Unexpected error while receiving");
    }
    const int after = bytesAvailable();
    // readyRead only comes for new bytes; without this a handler that reads part of what is
    // waiting would leave the rest until the device sends again.
    if (after > 0 && after < before && handler_ && !renotifyPosted_) {
        renotifyPosted_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                renotifyPosted_ = false;
                onReadyRead();
            },
            Qt::QueuedConnection);
    }
}

void SerialPort::onError(QSerialPort::SerialPortError error) {
    if (error == QSerialPort::NoError || lost_ || !port_.isOpen()) {
        return;  // open failures are reported by open(), write failures by write()
    }
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError &&
        error != QSerialPort::WriteError
#ifdef Q_OS_WIN
        && error != QSerialPort::UnknownError  // how a failed overlapped call comes
#endif
    ) {
        return;  // the others (parity, framing, time-outs) do not end the line
    }
    // A failure on a line that is still up is for write() to report.
    switch (lineState()) {
        case LineState::HungUp:
#ifdef Q_OS_UNIX
            // Not Qt's error text: a read that found the end of the line sets no errno, and
            // Qt reports whatever an unrelated call left there.
            markLost(kDisconnected);
#else
            markLost(kDisconnected + QStringLiteral(" (") + port_.errorString() +
                     QLatin1Char(')'));  // the failing call's own reason
#endif
            break;
        case LineState::Failed:
            markLost(QStringLiteral("the device failed"));
            break;
        case LineState::Up:
            break;
    }
}

SerialPort::LineState SerialPort::lineState() const {
#ifdef Q_OS_UNIX
    // Qt's error codes do not tell: a hung-up tty (adapter unplugged, pty far end closed)
    // shows as a ReadError that repeats for ever, and a full output queue (EAGAIN) as a
    // ResourceError. The descriptor's state does.
    pollfd descriptor{};
    descriptor.fd = port_.handle();
    descriptor.events = POLLIN;
    if (::poll(&descriptor, 1, 0) != 1) {
        return LineState::Up;
    }
    if (descriptor.revents & POLLHUP) {
        return LineState::HungUp;
    }
    return descriptor.revents & (POLLERR | POLLNVAL) ? LineState::Failed : LineState::Up;
#else
    // An unplugged adapter makes reads and writes fail with "Not ready" and the like, not
    // with a resource error: without this the download would go on writing into nothing.
    return port_.error() == QSerialPort::ResourceError ||
                   (port_.error() != QSerialPort::NoError && meansGone(port_.errorString()))
               ? LineState::HungUp
               : LineState::Up;
#endif
}

void SerialPort::markLost(const QString& what) {
    lost_ = true;
#ifdef Q_OS_LINUX
    lowLatencyAsked().erase(identity_);  // what comes back under its number is asked afresh
#endif
    writeTimeout_.stop();
    // Closed from the event loop, not from inside QSerialPort's own notifier or our caller's
    // write; a later open() supersedes it.
    const int generation = openGeneration_;
    QMetaObject::invokeMethod(
        this,
        [this, generation, what] {
            if (generation != openGeneration_) {
                return;
            }
            close();
            emit portLost(what);
        },
        Qt::QueuedConnection);
}

// Whether the device runs at the line's speed now that it is set. A UART whose clock cannot make
// it (a 16550 with a 115200 base) keeps another speed, and setting it is no error.
bool SerialPort::speedTook() const {
#if defined(Q_OS_UNIX) && defined(B500000)
    termios settings{};
    if (::tcgetattr(port_.handle(), &settings) != 0) {
        return true;  // nothing read back: nothing known against it
    }
    static_assert(line::kBaudRate == 500000);
    return ::cfgetospeed(&settings) == B500000;
#else
    return true;  // Windows: Qt's open fails where the driver refuses the speed
#endif
}

void SerialPort::requestLowLatency() {
#ifdef Q_OS_LINUX
    // Delivers each received byte at once instead of after the driver's latency timer; many
    // adapters and all pseudo-terminals do not support it, which is fine.
    //
    // The driver keeps the flag for as long as its device is there, so each device is asked
    // once in the process, not on every open of a search that probes it several times a second.
    // A device that goes away is asked again when it comes back.
    std::set<std::string>& asked = lowLatencyAsked();
    if (lost_ || identity_.empty() || asked.count(identity_) > 0) {
        return;
    }
    serial_struct info{};
    const int descriptor = port_.handle();
    if (::ioctl(descriptor, TIOCGSERIAL, &info) != 0) {
        asked.insert(identity_);  // no serial driver behind it: nothing to ask next time
        return;
    }
    if (!(info.flags & ASYNC_LOW_LATENCY)) {
        info.flags |= ASYNC_LOW_LATENCY;
        if (::ioctl(descriptor, TIOCSSERIAL, &info) != 0) {
            asked.insert(identity_);  // refused: refused again next time
            return;
        }
    }
    asked.insert(identity_);
#endif
}

void SerialPort::ignoreModemLineErrors() {
    // DTR and RTS may be wired to the instrument's reset. A port without modem lines (a
    // pseudo-terminal) refuses to set them; that is no reason not to talk to it.
#ifdef Q_OS_UNIX
    // Both lines in one call: Qt reads the lines back and sets each apart, four calls where
    // one does.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(port_.handle(), TIOCMBIC, &lines);
#else
    port_.setDataTerminalReady(line::kDtrActive);
    port_.setRequestToSend(line::kRtsActive);
    port_.clearError();
#endif
}

void SerialPort::throwError(const char* action, const QString& reason,
                            SerialError::Kind kind) const {
    throw SerialError(action, deviceName_, toStd(reason), kind);
}

std::string SerialPort::deviceIdentity() const {
    return port_.isOpen() ? identity_ : std::string();
}

std::string SerialPort::readIdentity() {
#ifdef Q_OS_UNIX
    struct stat status {};
    if (::fstat(port_.handle(), &status) == 0 && S_ISCHR(status.st_mode)) {
        rdev_ = static_cast<unsigned long long>(status.st_rdev);
        return "rdev:" + std::to_string(static_cast<unsigned long long>(status.st_rdev));
    }
    rdev_.reset();
    return "path:" + deviceName_;
#else
    return windowsPortIdentity(deviceName_);
#endif
}

bool SerialPort::leadsHere(const std::string& path) const {
    if (!isOpen()) {
        return false;
    }
#ifdef Q_OS_UNIX
    // The open device's number was read when it opened; only the name is looked up again.
    struct stat named {};
    return rdev_ && ::stat(path.c_str(), &named) == 0 && S_ISCHR(named.st_mode) &&
           static_cast<unsigned long long>(named.st_rdev) == *rdev_;
#else
    (void)path;
    return true;
#endif
}

}  // namespace qx
