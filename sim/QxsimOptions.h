#pragma once

#include <stdexcept>
#include <string>

#include "sim/Instrument.h"
#include "sim/MemoryFile.h"

namespace qx::sim {

// qxsim's command line.
struct QxsimOptions {
    enum class Show { Nothing, Help, Version };

    Show show = Show::Nothing;  // asked for the help or the version: nothing else counts
    Faults faults;
    bool paced = false;
    double flashWriteMs = 9.0;
    double eepromByteMs = 3.4;
    bool boot = false;
    std::string flashOut;
    std::string eepromOut;
    MemoryFormat format = MemoryFormat::Ihex;
    bool exitAfterDownload = false;
    long long closeAfterBytes = -1;
    std::string timingOut;
};

// What qxsim prints for --help and --version.
std::string qxsimUsage();
extern const char kQxsimVersion[];

// A command line qxsim cannot run with; what() says why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the options in order; --help and --version end the reading where they stand. Throws
// UsageError.
QxsimOptions parseQxsimOptions(int argc, char** argv);

}  // namespace qx::sim
