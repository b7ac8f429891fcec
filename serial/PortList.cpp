#include "serial/PortList.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtGlobal>

#include <memory>

#include "serial/PortListSource.h"
#include "serial/PortNotices.h"

#ifdef Q_OS_WIN
#include "link/DevicePath.h"
#include "link/SerialComm.h"
#else
#include <QSerialPortInfo>

#include <algorithm>
#include <string_view>
#endif

namespace qx {

#ifdef Q_OS_WIN

std::vector<std::string> systemPortNames() {
    return serialCommPortNames();
}

// Every listed name gets the device prefix, not only those starting with COM (which are the
// only ones QSerialPort would prefix itself).
std::string devicePathFor(const std::string& name) {
    return windowsDevicePath(name);
}

#else

std::vector<std::string> systemPortNames() {
    std::vector<std::string> names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        names.push_back(info.systemLocation().toStdString());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// QSerialPort opens a name that does not start with "/", "./" or "../" under /dev/
// (pts/0 as /dev/pts/0); this says so first, for everything that tells ports apart.
std::string devicePathFor(const std::string& name) {
    const std::string_view n = name;
    if (n.starts_with('/') || n.starts_with("./") || n.starts_with("../")) {
        return name;
    }
    return "/dev/" + name;
}

#endif

PortListSource& systemPortSource() {
    // One for the process: the system's list is the same for every search in it. Made on first
    // use, owned by the application so that it goes before the application does.
    static QPointer<PortListSource> source;
    if (source.isNull()) {
        source = new PortListSource(systemPortNames, QCoreApplication::instance());
        // The watch first: a change from here on makes the first read, or a later one.
        std::unique_ptr<PortNotices> notices = systemPortNotices();
        if (notices) {
            QObject::connect(notices.get(), &PortNotices::mayHaveChanged, source,
                             &PortListSource::noticeChange);
            QObject::connect(notices.get(), &PortNotices::stopped, source,
                             [s = source.data()] { s->setWatched(false); });
            notices.release()->setParent(source);
        } else {
            source->setWatched(false);
        }
    }
    return *source;
}

std::vector<std::string> currentSystemPortNames() {
    if (QCoreApplication::instance() == nullptr) {
        return systemPortNames();
    }
    return systemPortSource().names();
}

std::string portNameOf(const std::string& device) {
#ifdef Q_OS_WIN
    return device;
#else
    const std::string devices = "/dev/";
    return device.rfind(devices, 0) == 0 && device.size() > devices.size()
               ? device.substr(devices.size())
               : device;
#endif
}

}  // namespace qx
