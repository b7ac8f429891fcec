#pragma once

#include <QStringList>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/DownloadMachine.h"

namespace qx::cli {

// The command line's version, as --version and every record give it.
inline constexpr char kToolVersion[] = QX_VERSION;

// What a run of the command line does, as given on it. Its defaults are the ones --help names.
struct Options {
    // Probed in this order; empty: the system's serial ports. A usb: pattern (link/PortMatch.h)
    // stands for the listed ports whose adapter matches it, read afresh each pass.
    std::vector<std::string> ports;
    std::string flashFile = "QX.hex";
    bool withFlash = true;  // false: the EEPROM only
    std::string eepromFile = "QX.eep";
    std::uint16_t marker = 1;  // stored at EEPROM bytes 2 and 3; 0 keeps the file's bytes
    bool sendBoot = false;
    bool yes = false;  // no reset prompt
    bool dryRun = false;
    int searchTimeoutMs = 30000;  // 0: search for ever
    // Restarts of one page in a row before giving up.
    int maxRetries = DownloadMachine::kMaxRestartsInRow;
    bool trace = false;
    bool all = false;    // every instrument that answers, not only the first
    int count = 0;       // with all: instruments to wait for (0: as many as the first pass finds)
    bool json = false;   // events as JSON lines on standard output, for scripts
    bool watch = false;  // program every unit that appears until stopped (implies all, yes)
    std::string reportFile;  // --report: a JSON line per unit's result appended here
    std::string station;     // --station: named in every record; empty: the host's name
};

enum class Action { Run, ListPorts, Help, Version };

struct CommandLine {
    Action action = Action::Run;
    Options options;   // with ListPorts only json is set
    std::string text;  // the help or version text to print
};

// A command line we cannot act on; what() says why, in one sentence.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments as the bytes main() got them, the program name first. File and port
// names keep those bytes, whatever their encoding. Throws UsageError for unknown options,
// stray arguments and numbers out of range.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);
// The same for arguments given as text (taken as UTF-8).
CommandLine parseCommandLine(const QStringList& arguments);

}  // namespace qx::cli
