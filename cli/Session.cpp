#include "cli/Session.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "cli/Events.h"
#include "download/FilePath.h"
#include "download/HexImage.h"
#include "serial/Guarded.h"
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

bool lacksPermission(const SerialError& failure) {
    return failure.kind() == SerialError::Kind::Permission;
}

std::string openFailureMessage(const std::string& port, const SerialError& failure) {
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

Session::Session(Options options, Console& console, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      console_(console),
      report_(makeReport(options_, console_, false)),
      prompt_(console) {
    station_ =
        std::make_unique<Station>(options_, *report_, static_cast<StationOwner&>(*this), images_,
                                  Station::Search::Sequential, [this] { return listPorts(); });
    connect(&prompt_, &ResetPrompt::confirmed, this, [this] {
        if (phase_ == Phase::Prompting && !resetConfirmed_) {
            resetConfirmed();
        }
    });
    connect(&prompt_, &ResetPrompt::noAnswer, this, [this] {
        if (phase_ == Phase::Prompting) {
            fail("No answer to the reset prompt", kTransferFailed);
        }
    });
    searchLimit_.setSingleShot(true);
    connect(&searchLimit_, &QTimer::timeout, this, &Session::searchTimedOut);
}

Session::~Session() = default;

// --- The phases, in order ---------------------------------------------------------------------

void Session::start() {
    if (phase_ != Phase::Idle || done_) {
        return;
    }
    // Both files first: a file that does not load never leads to a byte on any port.
    if (!loadFiles(options_, images_, console_)) {
        finish(kFileError);
        return;
    }
    if (options_.dryRun) {
        // The names may be long; only the figures go through the fixed buffer.
        char figures[128];
        if (options_.withFlash) {
            std::snprintf(figures, sizeof figures, ": %d bytes, %d pages of %d", images_.FlashBytes,
                          images_.FlashPages, kFlashPageSize);
            report_->dryRun(shownFileName(options_.flashFile) + figures);
        }
        std::snprintf(figures, sizeof figures, ": %d bytes, %d pages of %d, firmware version %s",
                      images_.EepromBytes, images_.EepromPages, kEepromPageSize,
                      versionNumber(images_.FirmwareVersion).c_str());
        report_->dryRun(shownFileName(options_.eepromFile) + figures);
        finish(kProgrammed);
        return;
    }
    phase_ = Phase::Searching;
    if (options_.searchTimeoutMs > 0) {
        searchLimit_.start(options_.searchTimeoutMs);
    }
    station_->probe();
}

std::vector<std::string> Session::listPorts() {
    checkPermissions();
    ++passes_;
    passOpened_ = 0;
    passDenied_.clear();
    probed_ = distinctPorts(options_.ports.empty() ? systemPorts_() : options_.ports);
    return probed_;
}

void Session::opened(Station&, const SerialError* failure) {
    if (failure == nullptr) {
        ++passOpened_;
        return;
    }
    if (passes_ == 1) {
        openFailures_.emplace(failure->port(), *failure);
    }
    if (lacksPermission(*failure)) {
        passDenied_.emplace(failure->port(), *failure);
    }
}

void Session::settled(Station&) {
    if (phase_ == Phase::Searching) {
        checkFirstPass();
    }
}

// After the first pass over named ports: say which could not be opened, and give up at once
// if none could (waiting would not make a missing or forbidden device appear, as a rule).
void Session::checkFirstPass() {
    if (options_.ports.empty() || firstPassChecked_ || passes_ < 2) {
        return;
    }
    firstPassChecked_ = true;
    const std::vector<std::string> named = distinctPorts(options_.ports);
    std::set<std::string> reported;
    for (const std::string& name : named) {
        const auto failure = openFailures_.find(devicePathFor(name));
        if (failure != openFailures_.end() && reported.insert(name).second) {
            report_->message(openFailureMessage(name, failure->second));
        }
    }
    if (reported.size() == named.size()) {
        tellAbsent();
        finish(kNotFound);
    }
}

// After a pass over the system's list that could open none of its ports, some of them for
// lack of permission: say so, once; the user can do something about that one.
void Session::checkPermissions() {
    if (!options_.ports.empty() || permissionTold_ || passOpened_ > 0 || passDenied_.empty()) {
        return;  // named ports are reported one by one after the first pass
    }
    permissionTold_ = true;
    std::vector<std::string> ports;
    for (const auto& [port, failure] : passDenied_) {
        ports.push_back(port);
    }
    report_->message(openFailureMessage(joined(ports), passDenied_.begin()->second));
}

void Session::searchTimedOut() {
    if (phase_ != Phase::Searching) {
        return;
    }
    report_->message(notFoundMessage(probed_, options_.searchTimeoutMs));
    tellAbsent();
    finish(kNotFound);
}

// Every named port that did not answer, once the search is over.
void Session::tellAbsent() {
    for (const std::string& name : distinctPorts(options_.ports)) {
        if (name != foundPort_) {
            report_->absent(name);
        }
    }
}

void Session::found(Station& station) {
    searchLimit_.stop();
    foundPort_ = station.name();
    phase_ = Phase::Prompting;
    report_->found(foundPort_);
    tellAbsent();
    if (!report_->outputError().empty()) {
        finish(kOutputError);  // nothing begins that could not be told
        return;
    }
    if (options_.yes) {
        resetConfirmed();
    } else {
        prompt_.ask();
    }
}

// The instrument is ready for its download once the boot byte has left the driver: the first
// frame goes out on the first step tick after that, the settle its boot loader needs.
void Session::resetConfirmed() {
    resetConfirmed_ = true;
    station_->whenReady([this] { startDownload(); });
}

void Session::startDownload() {
    if (phase_ != Phase::Prompting) {
        return;
    }
    phase_ = Phase::Downloading;
    try {
        station_->startDownload();
    } catch (const std::exception& e) {
        fail(e.what(), kFileError);
    }
}

void Session::lostWhileWaiting(Station& station, const std::string& why) {
    station.end(Outcome::Lost, why);
}

void Session::ended(Station& station) {
    report_->result(station.name(), station.result());
    finish(station.result().ok() ? kProgrammed : kTransferFailed);
}

void Session::interrupt() {
    if (done_) {
        return;
    }
    fail("Interrupted", kTransferFailed);
}

void Session::fail(const std::string& message, int code) {
    report_->message(message);
    if (failure_.empty()) {
        failure_ = message;
    }
    finish(code);
}

void Session::finish(int code) {
    if (done_) {
        return;
    }
    done_ = true;
    phase_ = Phase::Over;
    searchLimit_.stop();
    prompt_.stop();
    // A unit found and not programmed has its result too, told once by the message before.
    station_->stop(Outcome::Interrupted, failure_.empty() ? "Not programmed" : failure_);
    report_->done(code);
    code = checkedExit(code, *report_, console_);
    exitCode_ = code;
    // From the event loop, so that a caller that has not entered it yet still sees it.
    QMetaObject::invokeMethod(
        this, [this, code] { emit done(code); }, Qt::QueuedConnection);
}

}  // namespace qx::cli
