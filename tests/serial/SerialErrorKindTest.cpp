#include "serial/SerialPort.h"

#include <gtest/gtest.h>

#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#endif

namespace qx {
namespace {

// What Qt says is not enough on its own: it reports a device in use and a missing right alike,
// and on Windows a line that went away as a failed read or write.
TEST(SerialErrorKind, ComesFromQtsErrorAndTheSystemsCode) {
    using Kind = SerialError::Kind;
    struct Case {
        QSerialPort::SerialPortError error;
        int systemError;
        Kind kind;
    };
    const std::vector<Case> cases = {
#ifdef Q_OS_WIN
        {QSerialPort::DeviceNotFoundError, ERROR_FILE_NOT_FOUND, Kind::NotFound},
        // Another program has the port: there is no right to a port to grant on Windows.
        {QSerialPort::PermissionError, ERROR_ACCESS_DENIED, Kind::Busy},
        {QSerialPort::ResourceError, ERROR_INVALID_HANDLE, Kind::Lost},
        // An unplugged USB adapter: writes answer "not ready" or "not connected".
        {QSerialPort::WriteError, ERROR_NOT_READY, Kind::Lost},
        {QSerialPort::WriteError, ERROR_DEVICE_NOT_CONNECTED, Kind::Lost},
        {QSerialPort::ReadError, ERROR_GEN_FAILURE, Kind::Lost},
        {QSerialPort::ReadError, ERROR_OPERATION_ABORTED, Kind::Lost},
        {QSerialPort::WriteError, ERROR_INVALID_PARAMETER, Kind::Other},
        {QSerialPort::UnsupportedOperationError, ERROR_NOT_SUPPORTED, Kind::Other},
#else
        {QSerialPort::DeviceNotFoundError, ENOENT, Kind::NotFound},
        {QSerialPort::PermissionError, EACCES, Kind::Permission},
        {QSerialPort::PermissionError, EPERM, Kind::Permission},
        {QSerialPort::PermissionError, EBUSY, Kind::Busy},
        {QSerialPort::PermissionError, EEXIST, Kind::Busy},  // the lock file is another's
        {QSerialPort::ResourceError, EIO, Kind::Lost},
        {QSerialPort::WriteError, EIO, Kind::Lost},
        {QSerialPort::WriteError, ENXIO, Kind::Lost},
        {QSerialPort::WriteError, EINVAL, Kind::Other},
        {QSerialPort::UnsupportedOperationError, ENOTTY, Kind::Other},
#endif
        {QSerialPort::OpenError, 0, Kind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.error << " system error " << c.systemError);
        EXPECT_EQ(serialErrorKind(c.error, c.systemError), c.kind);
    }
}

}  // namespace
}  // namespace qx
