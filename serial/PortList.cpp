#include "serial/PortList.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include "link/DevicePath.h"
#include "link/SerialComm.h"
#else
#include <QSerialPortInfo>

#include <algorithm>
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

std::string devicePathFor(const std::string& name) {
    return name;
}

#endif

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
