#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/PortMatch.h"

namespace qx {

// The serial ports the system knows. On Windows the port names held by the values of
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM in the order the registry gives them
// (COM1, COM3, ...; see link/SerialComm.h); elsewhere the device paths Qt SerialPort finds
// (/dev/ttyUSB0, ...), sorted. A list that cannot be read is empty.
std::vector<std::string> systemPortNames();

// The same ports, in the same order, with what is known of each one's adapter: from
// QSerialPortInfo (the USB ids, serial number, manufacturer and description, on Windows as on
// Linux), on Linux completed from udev's properties where udev runs, and the
// /dev/serial/by-id and by-path links that lead to each.
std::vector<PortInfo> systemPortInfos();

// Where the port information comes from; the system in the program, a fixed list in tests.
using PortInfoLister = std::function<std::vector<PortInfo>()>;

class PortListSource;

// The process's one source of systemPortNames, kept current by the system's notices
// (serial/PortNotices.h) and owned by the QCoreApplication, which must exist.
PortListSource& systemPortSource();

// What discovery lists: systemPortNames as systemPortSource keeps it, so that a pass asks the
// system only after it said the list may have changed. Without a QCoreApplication, the
// system's list itself.
std::vector<std::string> currentSystemPortNames();
// systemPortInfos as systemPortSource keeps it, in the same way.
std::vector<PortInfo> currentSystemPortInfos();

// The path a port name opens, the one place that decides it: on Windows \\.\ and the name
// (link/DevicePath.h); elsewhere the name itself when it starts with "/", "./" or "../", else
// the name under /dev/ (pts/0 is /dev/pts/0), as QSerialPort opens it.
std::string devicePathFor(const std::string& name);

// The port's name as the system lists it, for showing: COM4 as it is, /dev/ttyUSB0 as ttyUSB0
// (what QSerialPortInfo::portName() gives for that device). Anything else is shown unchanged.
std::string portNameOf(const std::string& device);

}  // namespace qx
