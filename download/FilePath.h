#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace qx {

// A file name as the program carries it (std::string) made into a path the system opens. On
// POSIX the bytes are the name, whatever their encoding. On Windows, whose names are UTF-16,
// the program's names are UTF-8 (taken from the wide command line): read as the ANSI code page
// instead, a name such as 固件\QX.hex would not be found.
std::filesystem::path filePath(const std::string& name);

// std::fopen by a name as above.
std::FILE* openFile(const std::string& name, const char* mode);

// Why a file could not be opened, as far as can be told without opening it again: "no such
// file", "a directory" or "not readable".
std::string whyNotOpened(const std::string& name);

}  // namespace qx
