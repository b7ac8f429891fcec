/*
 * Lists the serial ports the system knows and converts between listed names and device paths. On
 * Windows it reads the SERIALCOMM registry key directly. Elsewhere it asks Qt for the available
 * ports and sorts their system locations. portNameOf trims the /dev/ directory off Unix paths.
 */
#include "link/PortList.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>

#include <vector>
#else
#include <QSerialPortInfo>
#endif

namespace qx {

#ifdef Q_OS_WIN

namespace {

// The registry API directly, not QSettings: the value names here ("\Device\Serial0") contain
// backslashes, which QSettings takes for key separators and cannot read.
std::vector<std::string> registryPortNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return names;  // no key, no ports
    }
    std::vector<wchar_t> valueName(16384);
    std::vector<wchar_t> data(256);
    for (DWORD index = 0;; ++index) {
        // RegEnumValueW overwrites both lengths with what it read, so they are reset to the full
        // buffer sizes for every value.
        DWORD nameLength = static_cast<DWORD>(valueName.size());
        DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, valueName.data(), &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data.data()), &dataBytes);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        // Values that cannot be read, for example data longer than the 256-character buffer, and
        // values that are not strings are skipped, and the enumeration goes on.
        if (result != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        // The byte count usually includes the terminating null, so trailing nulls are chopped off
        // afterwards.
        QString port = QString::fromWCharArray(data.data(), dataBytes / sizeof(wchar_t));
        while (port.endsWith(QChar(u'\0'))) {
            port.chop(1);
        }
        if (!port.isEmpty()) {
            names.push_back(port.toStdString());
        }
    }
    // The key is only open on this path; the early return above had nothing to close.
    RegCloseKey(key);
    return names;
}

}  // namespace

std::vector<std::string> systemPortNames() {
    return registryPortNames();
}

#else

std::vector<std::string> systemPortNames() {
    std::vector<std::string> names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        names.push_back(info.systemLocation().toStdString());
    }
    // Sorting gives every pass the same port order, whatever order Qt returns them in.
    std::sort(names.begin(), names.end());
    return names;
}

#endif

std::string devicePathFor(const std::string& name) {
    return name;
}

std::string portNameOf(const std::string& device) {
#ifdef Q_OS_WIN
    return device;
#else
    // rfind with position 0 tests for a prefix: "/dev/ttyUSB0" becomes "ttyUSB0", while "/dev/" on
    // its own and paths elsewhere are returned unchanged.
    const std::string devices = "/dev/";
    return device.rfind(devices, 0) == 0 && device.size() > devices.size()
               ? device.substr(devices.size())
               : device;
#endif
}

}  // namespace qx
