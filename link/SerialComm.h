#pragma once

#include <string>
#include <vector>

namespace qx {

// The serial ports Windows knows: the data of each value of
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (COM1, COM3, ...), UTF-8, in the order the
// registry enumerates the values. The key is opened for reading only. A key that cannot be
// opened gives an empty list; a value that is not a string, or an empty one, is skipped.
std::vector<std::string> serialCommPortNames();

// The same for any key below HKEY_LOCAL_MACHINE, given as a path such as
// L"HARDWARE\\DEVICEMAP\\SERIALCOMM".
std::vector<std::string> registryPortNames(const std::wstring& keyPath);

}  // namespace qx
