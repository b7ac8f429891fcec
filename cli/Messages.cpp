/*
 * Turns what a run met into the text the user reads: the not-found and open-failure messages with
 * their hints for each system, a watched unit's result line, trace lines and the page that was
 * given up on. It also loads the firmware files, telling the console why one failed. It picks the
 * text or JSON report, and turns success into kOutputError when the output could not be written.
 */
#include "cli/Messages.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <utility>

#include "cli/Events.h"
#include "cli/PortIdentity.h"
#include "download/FilePath.h"
#include "download/HexImage.h"
#include "serial/Guarded.h"
#include "serial/PortList.h"
#include "serial/SignalPipe.h"

namespace qx::cli {

namespace {

// None gives an empty text, which withHint leaves out; Permission gives permissionAdvice's text,
// which may itself be empty.
std::string hintText(NotFoundHint hint) {
    switch (hint) {
        case NotFoundHint::Adapter:
#if defined(__linux__)
            // brltty's udev rules claim the CH340's and CP210x's ids for Braille displays.
            return "check that the adapter is plugged in and its driver loaded (dmesg shows it), "
                   "and that brltty has not taken it (it claims CH340 and CP210x adapters)";
#elif defined(_WIN32)
            return "check that the adapter is plugged in and its driver installed (Device "
                   "Manager lists it under Ports)";
#else
            return "check that the adapter is plugged in and its driver installed";
#endif
        case NotFoundHint::Permission:
            return permissionAdvice();
        case NotFoundHint::Line:
            return "check that the instrument is on (reset it) and its cable plugged in; --trace "
                   "shows what the line carries";
        case NotFoundHint::None:
            break;
    }
    return {};
}

}  // namespace

std::string secondsText(int ms) {
    // QString::number drops trailing zeros: 1500 ms gives "1.5 s" and 2000 ms gives "2 s".
    return QString::number(ms / 1000.0).toStdString() + " s";
}

std::string joined(const std::vector<std::string>& ports) {
    std::string text;
    for (const std::string& port : ports) {
        text += (text.empty() ? "" : ", ") + shownPort(port);
    }
    return text;
}

std::string notFoundMessage(const std::vector<std::string>& probed, int searchTimeoutMs,
                            NotFoundHint hint) {
    const std::string limit = secondsText(searchTimeoutMs);
    // An empty probe list means no port was seen at all; otherwise the ports tried are named, as
    // in "did not answer on COM1, COM3 within 10 s".
    return withHint(probed.empty()
                        ? "No serial ports found; gave up looking for the instrument after " + limit
                        : "The instrument did not answer on " + joined(probed) + " within " + limit,
                    hint);
}

std::string withHint(std::string message, NotFoundHint hint) {
    if (const std::string text = hintText(hint); !text.empty()) {
        message += "; " + text;
    }
    return message;
}

std::string unitLine(const std::string& port, const StationResult& result, bool journal) {
    // For the journal, a success starts with <6> (informational) and a failure with <3> (error).
    std::string line = journal ? (result.ok() ? "<6>" : "<3>") : "";
    line += shownPort(port) + ": ";
    if (result.ok()) {
        line += versionText(result.version) + " in " + fixed(result.seconds, 1) + " s";
    } else {
        line += "failed: " + result.error.value_or(std::string());
    }
    return line;
}

bool isJournalStream(const char* journalStream, int fd) {
#ifdef _WIN32
    (void)journalStream;
    (void)fd;
    return false;  // no journal, and no inode numbers to compare
#else
    if (journalStream == nullptr) {
        return false;
    }
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    char after = 0;
    // Exactly two numbers with nothing after them must match: %c takes any trailing character and
    // makes the count 3, so "8:123x" is refused.
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &after) != 2) {
        return false;
    }
    struct stat st {};
    // The stream is the journal's only when both device and inode equal those of the descriptor's
    // file; a failed fstat counts as not.
    return ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_dev) == device &&
           static_cast<std::uintmax_t>(st.st_ino) == inode;
#endif
}

std::string openFailureMessage(const std::string& port, const SerialError& failure) {
    if (failure.kind() == SerialError::Kind::SpeedRefused) {
        return shownPort(port) + ": " + failure.reason() + "; skipped";
    }
    std::string message = "Cannot open " + shownPort(port) + ": " + failure.reason();
    const std::string advice = permissionAdvice();
    // A port that cannot run the speed has already returned above, so the advice is added only for
    // a failure for want of permission, and only when there is advice to give.
    if (lacksPermission(failure) && !advice.empty()) {
        message += "; " + advice;
    }
    return message;
}

std::optional<Firmware> loadFiles(const Options& options, Console& console) {
    // Reading runs outside the event loop, so a signal could only be handled once it is over;
    // nothing has been sent yet, so it may end the run at once.
    const ExitOnSignal interruptible(kTransferFailed);
    try {
        return loadFirmware(options.withFlash ? std::optional(options.flashFile) : std::nullopt,
                            options.eepromFile, options.marker);
    } catch (const OpenError& e) {
        console.message(e.what() + (" (" + whyNotOpened(e.file()) + ")"));
    } catch (const std::exception& e) {
        console.message(e.what());
    }
    return std::nullopt;
}

std::string gaveUpMessage(const PageInProgress& at, int maxRetries) {
    // The page is counted from one: index 2 of 20 pages reads "page 3 of 20".
    return std::string(at.memory == Memory::Flash ? "Flash" : "EEPROM") + " page " +
           std::to_string(at.page + 1) + " of " + std::to_string(at.pages) +
           " was still refused or unanswered after " + std::to_string(maxRetries) +
           " retries in a row; giving up";
}

std::string traceLine(double seconds, char direction, ByteView bytes, std::uint64_t length) {
    std::string stamp = fixed(seconds, 6);  // not printf: the user's locale may use a comma
    // The stamp is padded on the left to ten columns: 1.5 s gives "  1.500000" and 12.25 s gives "
    // 12.250000".
    std::string line =
        std::string(stamp.size() < 10 ? 10 - stamp.size() : 0, ' ') + stamp + " " + direction;
    char hex[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        line += hex;
    }
    // length is 0 unless given, so only a length greater than the bytes shown adds the total.
    if (length > bytes.size()) {
        line += " ... (" + std::to_string(length) + " bytes)";  // a reply kept only in part
    }
    return line;
}

std::unique_ptr<Report> makeReport(const Options& options, Console& console, bool many) {
    if (options.json) {
        return std::make_unique<JsonReport>(console, many);
    }
    return std::make_unique<TextReport>(console, many);
}

int checkedExit(int code, const Report& report, Console& console) {
    const std::optional<std::string> error = report.outputError();
    if (!error) {
        return code;
    }
    console.message(*error);
    // Only success becomes kOutputError; a run that had already failed keeps its own code, though
    // the output error is still said.
    return code == kProgrammed ? kOutputError : code;
}

}  // namespace qx::cli
