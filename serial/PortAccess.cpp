#include "serial/PortAccess.h"

#include <QString>

namespace qx {

bool refusedForPermission(const SerialError& error) {
    // EACCES as the system words it. Qt SerialPort's own "Permission error while locking the
    // device" (a lock file another user's program holds) does not say "denied".
    return QString::fromStdString(error.reason())
        .contains(QLatin1String("permission denied"), Qt::CaseInsensitive);
}

std::string permissionHint() {
#ifdef Q_OS_LINUX
    return "Add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in "
           "again.";
#else
    return {};
#endif
}

void WatchedProbePort::open() {
    try {
        port_.open();
    } catch (const SerialError& e) {
        if (onOpen_) {
            onOpen_(&e);
        }
        throw;
    }
    if (onOpen_) {
        onOpen_(nullptr);
    }
}

}  // namespace qx
