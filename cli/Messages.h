#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/Report.h"
#include "download/DownloadMachine.h"
#include "download/Firmware.h"
#include "link/Bytes.h"
#include "serial/SerialPort.h"

// What a run of the command line says, and the small pieces its parts share.
namespace qx::cli {

// Exit codes of the command line; scripts depend on them.
enum ExitCode : int {
    kProgrammed = 0,
    kFileError = 1,
    kUsageError = 2,
    kNotFound = 3,
    kTransferFailed = 4,
    kOutputError = 5,  // all went well but the output could not be written
};

// What stops a --watch run, in the help texts: the keys on Windows, where a console has no
// signals to send it (the console window closed also does).
#ifdef _WIN32
inline constexpr char kStopWords[] = "Ctrl+C or Ctrl+Break";
#else
inline constexpr char kStopWords[] = "Ctrl-C or SIGTERM";
#endif

// "Cannot open PORT: reason", with what to do about it where there is something to do (the
// group's advice only where the device refused us for want of permission); for a port that
// cannot run the line's speed "PORT: cannot run at 500000 baud; skipped".
std::string openFailureMessage(const std::string& port, const SerialError& failure);
std::string secondsText(int ms);                            // "1.5 s"
std::string joined(const std::vector<std::string>& ports);  // "COM1, COM3", as shownPort
// What a search that found nothing has the user check, by what it saw.
enum class NotFoundHint {
    None,
    Adapter,     // no port listed: the adapter, its driver, brltty
    Permission,  // a port refused for want of permission: the group
    Line,        // ports opened and stayed silent: the instrument's reset, the cable, --trace
};
// The message with the hint after it, where the system has one to give.
std::string withHint(std::string message, NotFoundHint hint);
// Why a search that reached its time-out found nothing: no ports, or none of them answered;
// ends with the hint, where the system has one to give.
std::string notFoundMessage(const std::vector<std::string>& probed, int searchTimeoutMs,
                            NotFoundHint hint = NotFoundHint::None);
// --watch: a unit's result as a line of its own ("PORT: Version 3.0 Programmed in 3.4 s",
// "PORT: failed: why"). For the journal it starts with its syslog priority (<6>, <3>), which
// the journal takes for the line's and strips.
std::string unitLine(const std::string& port, const StationResult& result, bool journal);
// Whether the descriptor is the journal's stream: journalStream (JOURNAL_STREAM, as systemd
// sets it for a service) names its device and inode. A value inherited by a process whose
// output went elsewhere names another file.
bool isJournalStream(const char* journalStream, int fd);
// A trace line: the time stamp, the direction, the bytes in hex; a reply line kept only in part
// also gives its length. The stamp has a full stop whatever the locale.
std::string traceLine(double seconds, char direction, ByteView bytes, std::uint64_t length = 0);
// Loads the run's firmware, the flash first (unless options say EEPROM only), with the options'
// marker word; tells the console why not and returns none when a file does not load.
std::optional<Firmware> loadFiles(const Options& options, Console& console);
// "Flash page 3 of 20 was still refused or unanswered after N retries in a row; giving up"
std::string gaveUpMessage(const PageInProgress& at, int maxRetries);
// The report a run's options ask for: text or JSON, with the --report file when given.
std::unique_ptr<Report> makeReport(const Options& options, Console& console, bool many);
// The exit status of a run that ended with `code`, once its output has been checked: an output
// that could not be written is said on the console and turns success into kOutputError.
int checkedExit(int code, const Report& report, Console& console);

}  // namespace qx::cli
