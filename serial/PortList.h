#pragma once

#include <string>
#include <vector>

namespace qx {

// The serial ports the system knows. On Windows the port names held by the values of
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM in the order the registry gives them
// (COM1, COM3, ...; see link/SerialComm.h); elsewhere the device paths Qt SerialPort finds
// (/dev/ttyUSB0, ...), sorted. A list that cannot be read is empty.
std::vector<std::string> systemPortNames();

// The path to open for a listed name: on Windows \\.\ and the name (link/DevicePath.h);
// elsewhere the name itself.
std::string devicePathFor(const std::string& name);

// The port's name as the system lists it, for showing: COM4 as it is, /dev/ttyUSB0 as ttyUSB0
// (what QSerialPortInfo::portName() gives for that device). Anything else is shown unchanged.
std::string portNameOf(const std::string& device);

}  // namespace qx
