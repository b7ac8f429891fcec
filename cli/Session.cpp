#include "cli/Session.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "cli/SignalPipe.h"
#include "serial/Guarded.h"
#include "serial/PortList.h"

namespace qx::cli {

namespace {

const char kProgrammingPrefix[] = "Programming";

// Why a file could not be opened, as far as we can tell without opening it again.
std::string whyNotOpened(const std::string& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (!std::filesystem::exists(status)) {
        return " (no such file)";
    }
    if (std::filesystem::is_directory(status)) {
        return " (a directory)";
    }
    return " (not readable)";
}

}  // namespace

void ObservedProbePort::open() {
    try {
        port_.open();
    } catch (const SerialError& e) {
        onOpen_(&e);
        throw;
    }
    onOpen_(nullptr);
}

std::string secondsText(int ms) {
    return QString::number(ms / 1000.0).toStdString() + " s";
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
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

std::string phaseName(const std::string& status) {
    return QString::fromStdString(status).contains(QLatin1String("EEPROM")) ? "eeprom" : "flash";
}

bool lacksPermission(const std::string& reason) {
    return QString::fromStdString(reason).contains(QLatin1String("permission denied"),
                                                   Qt::CaseInsensitive);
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
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%10.6f %c", seconds, direction);
    std::string line = stamp;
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

std::string openFailureMessage(const std::string& port, const std::string& reason) {
    std::string message = "Cannot open " + port + ": " + reason;
#ifdef Q_OS_LINUX
    if (lacksPermission(reason)) {
        message +=
            "; add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in "
            "again";
    }
#endif
    return message;
}

Session::Session(Options options, Console& console, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      console_(console),
      driver_(static_cast<DownloadView&>(*this)),
      prompt_(console) {
    clock_.start();
    if (options_.json) {
        events_ = std::make_unique<JsonEvents>();
    }
    connect(&prompt_, &ResetPrompt::confirmed, this, [this] {
        if (phase_ == Phase::Prompting && !resetConfirmed_) {
            resetConfirmed();
        }
    });
    connect(&prompt_, &ResetPrompt::noAnswer, this, &Session::noAnswer);
    probePort_ = std::make_unique<ObservedProbePort>(
        port_, [this](ByteView bytes) { traceBytes('>', bytes); },
        [this](const SerialError* failure) {
            if (failure == nullptr) {
                ++passOpened_;
                return;
            }
            if (passes_ == 1) {
                openFailures_.emplace(failure->port(), failure->reason());
            }
            if (lacksPermission(failure->reason())) {
                passDenied_.emplace(failure->port(), failure->reason());
            }
        });
    DiscoveryView& view = *this;
    discovery_ = std::make_unique<Discovery>(
        *probePort_, view,
        [this] {
            checkPermissions();
            ++passes_;
            passOpened_ = 0;
            passDenied_.clear();
            probed_ = options_.ports.empty() ? systemPorts_() : options_.ports;
            return probed_;
        },
        devicePathFor, ProbePace::Settled);

    probeTimer_.setTimerType(Qt::PreciseTimer);
    probeTimer_.setInterval(kProbeIntervalMs);
    connect(&probeTimer_, &QTimer::timeout, this, &Session::probeTick);
    searchLimit_.setSingleShot(true);
    connect(&searchLimit_, &QTimer::timeout, this, &Session::searchTimedOut);
    // The run ends as soon as the last finish frame has left, with no tick to wait for.
    driver_.setEndWhenSent(true);
    connect(&port_, &SerialPort::portLost, this, &Session::onPortLost);
    connect(&driver_, &DownloadDriver::connectionLost, this, &Session::downloadLost);
}

Session::~Session() {
    port_.clearReceiveHandler();
}

// --- The phases, in order ---------------------------------------------------------------------

void Session::start() {
    if (phase_ != Phase::Idle || done_) {
        return;
    }
    // Both files first: a file that does not load never leads to a byte on any port.
    if (!loadFiles()) {
        finish(kFileError);
        return;
    }
    if (options_.dryRun) {
        // With --json, standard output carries events only.
        const auto show = [this](const std::string& line) {
            if (events_) {
                console_.message(line);
            } else {
                console_.result(line);
            }
        };
        // The names may be long; only the figures go through the fixed buffer.
        char figures[128];
        if (options_.withFlash) {
            std::snprintf(figures, sizeof figures, ": %d bytes, %d pages of %d",
                          machine_.FlashBytes, machine_.FlashPages, kFlashPageSize);
            show(shownFileName(options_.flashFile) + figures);
        }
        std::snprintf(figures, sizeof figures, ": %d bytes, %d pages of %d, firmware version %s",
                      machine_.EepromBytes, machine_.EepromPages, kEepromPageSize,
                      versionNumber(machine_.FirmwareVersion).c_str());
        show(shownFileName(options_.eepromFile) + figures);
        finish(kProgrammed);
        return;
    }
    startSearch();
}

bool Session::loadFiles() {
    return cli::loadFiles(options_, machine_, console_);
}

void Session::startSearch() {
    phase_ = Phase::Searching;
    port_.setReceiveHandler([this](SerialPort& sender, int) {
        const Bytes bytes = sender.readAll();
        guarded([&] {
            if (options_.trace) {
                traceDecoder_.feed(bytes, [&](const Bytes& line) {
                    traceBytes('<', line, traceDecoder_.length());
                });
            }
            discovery_->received(bytes);
        });
    });
    if (options_.searchTimeoutMs > 0) {
        searchLimit_.start(options_.searchTimeoutMs);
    }
    guarded([&] { discovery_->startPass(); });
}

void Session::probeTick() {
    guarded([&] { discovery_->probeStep(); });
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
    const std::set<std::string> named(options_.ports.begin(), options_.ports.end());
    std::set<std::string> reported;
    for (const std::string& name : options_.ports) {
        const auto failure = openFailures_.find(devicePathFor(name));
        if (failure != openFailures_.end() && reported.insert(name).second) {
            console_.message(openFailureMessage(name, failure->second));
        }
    }
    if (reported.size() == named.size()) {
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
    for (const auto& [port, reason] : passDenied_) {
        ports.push_back(port);
    }
    console_.message(openFailureMessage(joined(ports), passDenied_.begin()->second));
}

void Session::searchTimedOut() {
    if (phase_ != Phase::Searching) {
        return;
    }
    console_.message(notFoundMessage(probed_, options_.searchTimeoutMs));
    finish(kNotFound);
}

void Session::askForReset() {
    prompt_.ask();
}

void Session::noAnswer() {
    if (phase_ == Phase::Prompting) {
        fail("No answer to the reset prompt", kTransferFailed);
    }
}

// The instrument is ready for its download once the boot byte has left the driver: the first
// frame goes out on the first step tick after that, the settle its boot loader needs.
void Session::resetConfirmed() {
    resetConfirmed_ = true;
    driver_.whenSent(port_, [this] { startDownload(); });
}

void Session::startDownload() {
    if (phase_ != Phase::Prompting) {
        return;
    }
    phase_ = Phase::Downloading;
    downloadClock_.start();
    try {
        machine_.setMaxRestarts(options_.maxRetries);
        driver_.start(port_, options_.marker, options_.sendBoot, options_.withFlash);
    } catch (const std::exception& e) {
        fail(e.what(), kFileError);
    }
}

void Session::onPortLost(const QString& what) {
    const std::string text =
        "Lost the connection to " + port_.deviceName() + ": " + what.toStdString();
    switch (phase_) {
        case Phase::Searching:
            break;  // discovery moves on to the next port at its next tick
        case Phase::Prompting:
            fail(text, kTransferFailed);
            break;
        case Phase::Downloading:  // the driver tells: downloadLost()
        case Phase::Idle:
        case Phase::Over:
            break;
    }
}

void Session::downloadLost(const QString& device, const QString& what) {
    if (machine_.end() == DownloadEnd::Finished) {
        finish(kProgrammed);  // gone after both finish frames: the version is printed
        return;
    }
    fail("Lost the connection to " + device.toStdString() + ": " + what.toStdString(),
         kTransferFailed);
}

void Session::interrupt() {
    if (done_) {
        return;
    }
    fail("Interrupted", kTransferFailed);
}

void Session::fail(const std::string& message, int code) {
    console_.message(message);
    if (failure_.empty()) {
        failure_ = message;
    }
    finish(code);
}

void Session::finish(int code) {
    if (done_) {
        return;
    }
    if (events_) {
        const bool found = !foundPort_.empty();
        if (found && !programmed_) {
            events_->failed(foundPort_, failure_.empty() ? "Not programmed" : failure_);
        }
        events_->done(code, programmed_ ? 1 : 0, found && !programmed_ ? 1 : 0);
    }
    done_ = true;
    exitCode_ = code;
    phase_ = Phase::Over;
    probeTimer_.stop();
    searchLimit_.stop();
    prompt_.stop();
    driver_.stop(DownloadDriver::Pending::Keep);  // the finish frames may not have been read yet
    port_.clearReceiveHandler();
    port_.close();
    // From the event loop, so that a caller that has not entered it yet still sees it.
    QMetaObject::invokeMethod(
        this, [this, code] { emit done(code); }, Qt::QueuedConnection);
}

// --- Helpers -----------------------------------------------------------------------------------

void Session::traceBytes(char direction, ByteView bytes, std::uint64_t length) {
    if (options_.trace) {
        console_.trace(
            traceLine(static_cast<double>(clock_.nsecsElapsed()) / 1e9, direction, bytes, length));
    }
}

// --- DownloadView ------------------------------------------------------------------------------

void Session::writing(ByteView bytes) {
    traceBytes('>', bytes);
}

void Session::showStatus(const std::string& text) {
    status_ = text;
}

void Session::showProgress(double, int bar) {
    if (phase_ != Phase::Downloading || status_.rfind(kProgrammingPrefix, 0) != 0) {
        return;
    }
    if (events_) {
        events_->progress(foundPort_, phaseName(status_), bar);
    } else {
        console_.progress(status_, bar);
    }
}

void Session::reportUnexpected(const std::string& message) {
    console_.unexpected(message);
}

void Session::replyLine(const Bytes& line, std::uint64_t length) {
    traceBytes('<', line, length);
}

void Session::finished() {
    // Every page was acknowledged and the finish frames have left; they need no answer.
    programmed_ = true;
    if (events_) {
        events_->programmed(foundPort_, versionNumber(machine_.FirmwareVersion), machine_.Retries,
                            static_cast<double>(downloadClock_.nsecsElapsed()) / 1e9);
    } else {
        console_.result(versionText(machine_.FirmwareVersion));
    }
    finish(kProgrammed);
}

void Session::gaveUp() {
    fail(gaveUpMessage(machine_, options_.maxRetries), kTransferFailed);
}

// --- DiscoveryView -----------------------------------------------------------------------------

void Session::showPortName(const std::string&) {
    traceDecoder_.reset();  // a reply half-read from the previous port means nothing here
}

void Session::startProbeTimer() {
    probeTimer_.start();
}

void Session::stopProbeTimer() {
    probeTimer_.stop();
}

void Session::instrumentFound() {
    searchLimit_.stop();
    port_.clearReceiveHandler();
    foundPort_ = discovery_->foundPort();
    phase_ = Phase::Prompting;
    console_.message("Found the instrument on " + foundPort_);
    if (events_) {
        events_->found(foundPort_);
    }
    if (options_.yes) {
        resetConfirmed();
    } else {
        askForReset();
    }
}

}  // namespace qx::cli
