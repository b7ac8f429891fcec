#include "cli/Messages.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "cli/Events.h"
#include "download/FilePath.h"
#include "download/HexImage.h"
#include "serial/Guarded.h"
#include "serial/PortList.h"
#include "serial/SignalPipe.h"

namespace qx::cli {

namespace {

// Why a file could not be opened, as far as we can tell without opening it again.
std::string whyNotOpened(const std::string& file) {
    std::error_code error;
    const auto status = std::filesystem::status(filePath(file), error);
    if (!std::filesystem::exists(status)) {
        return " (no such file)";
    }
    if (std::filesystem::is_directory(status)) {
        return " (a directory)";
    }
    return " (not readable)";
}

}  // namespace

std::string secondsText(int ms) {
    return QString::number(ms / 1000.0).toStdString() + " s";
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + shownFileName(name);
    }
    return text;
}

std::string notFoundMessage(const std::vector<std::string>& probed, int searchTimeoutMs) {
    const std::string limit = secondsText(searchTimeoutMs);
    if (probed.empty()) {
        return "No serial ports found; gave up looking for the instrument after " + limit;
    }
    return "The instrument did not answer on " + joined(probed) + " within " + limit;
}

std::string openFailureMessage(const std::string& port, const SerialError& failure) {
    if (failure.kind() == SerialError::Kind::SpeedRefused) {
        return shownFileName(port) + ": " + failure.reason() + "; skipped";
    }
    std::string message = "Cannot open " + shownFileName(port) + ": " + failure.reason();
    const std::string advice = permissionAdvice();
    if (lacksPermission(failure) && !advice.empty()) {
        message += "; " + advice;
    }
    return message;
}

bool loadFiles(const Options& options, DownloadMachine& machine, Console& console) {
    // Reading runs outside the event loop, so a signal could only be handled once it is over;
    // nothing has been sent yet, so it may end the run at once.
    const ExitOnSignal interruptible(kTransferFailed);
    const std::string* file = nullptr;
    try {
        if (options.withFlash) {
            file = &options.flashFile;
            machine.LoadFlashHex(*file);
        }
        file = &options.eepromFile;
        machine.LoadEepromHex(*file);
        return true;
    } catch (const OpenError& e) {
        console.message(e.what() + whyNotOpened(*file));
    } catch (const std::exception& e) {
        console.message(e.what());
    }
    return false;
}

std::string gaveUpMessage(const DownloadMachine& machine, int maxRetries) {
    const PageInProgress at = machine.pageInProgress();
    return std::string(at.memory == Memory::Flash ? "Flash" : "EEPROM") + " page " +
           std::to_string(at.page + 1) + " of " + std::to_string(at.pages) +
           " was still refused or unanswered after " + std::to_string(maxRetries) +
           " retries in a row; giving up";
}

std::string traceLine(double seconds, char direction, ByteView bytes, std::uint64_t length) {
    std::string stamp = fixed(seconds, 6);  // not printf: the user's locale may use a comma
    std::string line =
        std::string(stamp.size() < 10 ? 10 - stamp.size() : 0, ' ') + stamp + " " + direction;
    char hex[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        line += hex;
    }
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
    const std::string error = report.outputError();
    if (error.empty()) {
        return code;
    }
    console.message(error);
    return code == kProgrammed ? kOutputError : code;
}

}  // namespace qx::cli
