#pragma once

#include <filesystem>
#include <string>

namespace qx::soak {

// A whole number from the environment, fallback when unset; throws std::invalid_argument for
// anything else.
long environmentNumber(const char* name, long fallback);

std::string readFile(const std::filesystem::path& path);

// What a unit's memories hold after a download of the sample files (with the marker word the
// command line stores by default), as qxsim writes them with --format bin.
struct Expected {
    std::string flash;
    std::string eeprom;
};
Expected expectedMemories();

}  // namespace qx::soak
