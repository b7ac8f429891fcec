#include "tests/support/WaitUntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace qx::test {

bool waitUntil(const std::function<bool()>& done, int deadlineMs) {
    const QDeadlineTimer deadline(deadlineMs);
    QTimer wake;  // makes the blocking wait below return at the deadline
    wake.setSingleShot(true);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        wake.start(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void processPendingEvents() {
    bool reached = false;
    QTimer marker;  // a zero timer runs after everything queued before it
    marker.setSingleShot(true);
    QObject::connect(&marker, &QTimer::timeout, [&reached] { reached = true; });
    marker.start(0);
    waitUntil([&reached] { return reached; });
    QCoreApplication::processEvents();
}

}  // namespace qx::test
