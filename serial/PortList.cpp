#include "serial/PortList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSerialPortInfo>
#include <QtGlobal>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "serial/PortListSource.h"
#include "serial/PortNotices.h"

#ifdef Q_OS_WIN
#include "link/DevicePath.h"
#include "link/SerialComm.h"
#endif
#ifdef Q_OS_LINUX
#include <libudev.h>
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

namespace {

PortInfo infoOf(const std::string& name, const QSerialPortInfo& qt) {
    PortInfo info;
    info.name = name;
    info.description = qt.description().toStdString();
    info.manufacturer = qt.manufacturer().toStdString();
    info.serialNumber = qt.serialNumber().toStdString();
    if (qt.hasVendorIdentifier()) {
        info.vendorId = qt.vendorIdentifier();
    }
    if (qt.hasProductIdentifier()) {
        info.productId = qt.productIdentifier();
    }
    return info;
}

#ifdef Q_OS_LINUX

// The links udev made in one folder of /dev/serial that lead to the device, sorted.
std::vector<std::string> linksTo(const QString& folder, const QString& device) {
    std::vector<std::string> links;
    const QString target = QFileInfo(device).canonicalFilePath();
    if (target.isEmpty()) {
        return links;
    }
    const QDir dir(folder);
    for (const QFileInfo& link :
         dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        if (link.isSymLink() && link.canonicalFilePath() == target) {
            links.push_back(link.absoluteFilePath().toStdString());
        }
    }
    return links;
}

std::uint16_t hexValue(const char* text, bool& ok) {
    const QString value = QString::fromLatin1(text);
    const uint id = value.toUInt(&ok, 16);
    ok = ok && value.size() == 4;
    return static_cast<std::uint16_t>(id);
}

// What Qt left out (it reads sysfs when it finds no udev), from udev's own properties.
void completeFromUdev(udev* context, PortInfo& info) {
    if (context == nullptr) {
        return;
    }
    const std::string sysname = info.name.substr(info.name.rfind('/') + 1);
    udev_device* device = udev_device_new_from_subsystem_sysname(context, "tty", sysname.c_str());
    if (device == nullptr) {
        return;
    }
    const auto property = [&](const char* key) -> const char* {
        const char* value = udev_device_get_property_value(device, key);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    bool ok = false;
    if (const char* vid = property("ID_VENDOR_ID"); vid != nullptr && !info.vendorId) {
        const std::uint16_t id = hexValue(vid, ok);
        if (ok) {
            info.vendorId = id;
        }
    }
    if (const char* pid = property("ID_MODEL_ID"); pid != nullptr && !info.productId) {
        const std::uint16_t id = hexValue(pid, ok);
        if (ok) {
            info.productId = id;
        }
    }
    const auto fill = [&](std::string& field, std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            if (const char* value = property(key); value != nullptr && field.empty()) {
                field = value;
            }
        }
    };
    fill(info.serialNumber, {"ID_SERIAL_SHORT"});
    fill(info.manufacturer, {"ID_VENDOR_FROM_DATABASE", "ID_VENDOR"});
    fill(info.description, {"ID_MODEL_FROM_DATABASE", "ID_MODEL"});
    udev_device_unref(device);
}

#endif

}  // namespace

std::vector<PortInfo> systemPortInfos() {
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    std::vector<PortInfo> infos;
#ifdef Q_OS_WIN
    // The registry's list, as systemPortNames gives it; Qt knows the adapters behind the names.
    for (const std::string& name : systemPortNames()) {
        const auto qt = std::find_if(ports.begin(), ports.end(), [&](const QSerialPortInfo& p) {
            return windowsPortIdentity(p.portName().toStdString()) == windowsPortIdentity(name);
        });
        infos.push_back(qt != ports.end() ? infoOf(name, *qt) : portNamed(name));
    }
#else
    for (const QSerialPortInfo& port : ports) {
        infos.push_back(infoOf(port.systemLocation().toStdString(), port));
    }
    std::sort(infos.begin(), infos.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.name < b.name; });
#endif
#ifdef Q_OS_LINUX
    udev* context = udev_new();
    for (PortInfo& info : infos) {
        completeFromUdev(context, info);
        const QString device = QString::fromStdString(info.name);
        info.byId = linksTo(QStringLiteral("/dev/serial/by-id"), device);
        info.byPath = linksTo(QStringLiteral("/dev/serial/by-path"), device);
    }
    if (context != nullptr) {
        udev_unref(context);
    }
#endif
    return infos;
}

PortListSource& systemPortSource() {
    // One for the process: the system's list is the same for every search in it. Made on first
    // use, owned by the application so that it goes before the application does.
    static QPointer<PortListSource> source;
    if (source.isNull()) {
        source = new PortListSource(PortInfoLister(systemPortInfos), QCoreApplication::instance());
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

std::vector<PortInfo> currentSystemPortInfos() {
    if (QCoreApplication::instance() == nullptr) {
        return systemPortInfos();
    }
    return systemPortSource().infos();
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
