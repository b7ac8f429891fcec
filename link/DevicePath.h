#pragma once

#include <string>
#include <string_view>

namespace qx {

// The Win32 path that opens a listed port: the device namespace prefix \\.\ (backslash,
// backslash, full stop, backslash) followed by the name, so COM1 opens as \\.\COM1. Without it
// COM10 and above do not open, and a name such as CNCA0 would be taken for a file in the
// current directory. A name that already starts with the prefix is returned as it is; one that
// starts with its forward-slash form //./ (which Windows takes as the same) gets backslashes.
std::string windowsDevicePath(std::string_view portName);

// What tells two Windows port names apart: the name without the prefix, in capitals
// (COM4, com4 and \\.\COM4 are one port).
std::string windowsPortIdentity(std::string_view portName);

// A Windows port's name as the system lists it (HARDWARE\DEVICEMAP\SERIALCOMM), for every
// message, event and record that names it: without the prefix (\\.\ or //./), and a COM port's
// COM in capitals (com4 and \\.\COM4 are COM4). The rest of the name is kept as given.
std::string windowsPortName(std::string_view portName);

// The name a user knows a port by: on Windows windowsPortName, elsewhere the name as given.
std::string userPortName(std::string_view portName);

}  // namespace qx
