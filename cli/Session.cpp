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

const char kResetPrompt[] = "Reset QX then press Enter to proceed (Ctrl-C to quit)";
const char kProgrammingPrefix[] = "Programming";

// Discovery's view of the port: the real one, with every write traced and every failed open
// remembered, so that a port named on the command line that cannot be opened is reported
// (discovery itself skips such ports silently, as it must for the system's list).
class ObservedProbePort : public ProbePort {
  public:
    // onOpen is told of every open: null when it succeeded, the error when it failed.
    ObservedProbePort(SerialPort& port, std::function<void(ByteView)> onWrite,
                      std::function<void(const SerialError*)> onOpen)
        : port_(port), onWrite_(std::move(onWrite)), onOpen_(std::move(onOpen)) {}

    void setDeviceName(const std::string& device) override { port_.setDeviceName(device); }
    void open() override {
        try {
            port_.open();
        } catch (const SerialError& e) {
            onOpen_(&e);
            throw;
        }
        onOpen_(nullptr);
    }
    bool isOpen() const override { return port_.isOpen(); }
    void close() override { port_.close(); }
    void purge() override { port_.purge(); }
    void write(ByteView bytes) override {
        onWrite_(bytes);
        port_.write(bytes);
    }

  private:
    SerialPort& port_;
    std::function<void(ByteView)> onWrite_;
    std::function<void(const SerialError*)> onOpen_;
};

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

bool lacksPermission(const std::string& reason) {
    return QString::fromStdString(reason).contains(QLatin1String("permission denied"),
                                                   Qt::CaseInsensitive);
}

}  // namespace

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
      driver_(static_cast<DownloadView&>(*this)) {
    clock_.start();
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
        // The names may be long; only the figures go through the fixed buffer.
        char figures[128];
        if (options_.withFlash) {
            std::snprintf(figures, sizeof figures, ": %d bytes, %d pages of %d",
                          machine_.FlashBytes, machine_.FlashPages, kFlashPageSize);
            console_.result(shownFileName(options_.flashFile) + figures);
        }
        std::snprintf(figures, sizeof figures, ": %d bytes, %d pages of %d, firmware version %s",
                      machine_.EepromBytes, machine_.EepromPages, kEepromPageSize,
                      versionNumber(machine_.FirmwareVersion).c_str());
        console_.result(shownFileName(options_.eepromFile) + figures);
        finish(kProgrammed);
        return;
    }
    startSearch();
}

bool Session::loadFiles() {
    // Reading runs outside the event loop, so a signal could only be handled once it is over;
    // nothing has been sent yet, so it may end the run at once.
    const ExitOnSignal interruptible(kTransferFailed);
    const std::string* file = nullptr;
    try {
        if (options_.withFlash) {
            file = &options_.flashFile;
            machine_.LoadFlashHex(*file);
        }
        file = &options_.eepromFile;
        machine_.LoadEepromHex(*file);
        return true;
    } catch (const OpenError& e) {
        console_.message(e.what() + whyNotOpened(*file));
    } catch (const std::exception& e) {
        console_.message(e.what());
    }
    return false;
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
    const std::string limit = secondsText(options_.searchTimeoutMs);
    if (probed_.empty()) {
        console_.message("No serial ports found; gave up looking for the instrument after " +
                         limit);
    } else {
        console_.message("The instrument did not answer on " + joined(probed_) + " within " +
                         limit);
    }
    finish(kNotFound);
}

void Session::askForReset() {
    console_.message(kResetPrompt);
    if (::fcntl(STDIN_FILENO, F_GETFL) == -1) {
        console_.message("No answer to the reset prompt");
        finish(kTransferFailed);
        return;
    }
    promptNotifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(promptNotifier_.get(), &QSocketNotifier::activated, this, &Session::readPromptAnswer);
}

void Session::readPromptAnswer() {
    if (phase_ != Phase::Prompting || resetConfirmed_) {
        return;
    }
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr ||
            std::memchr(buffer, '\r', static_cast<std::size_t>(n)) != nullptr) {
            promptNotifier_->setEnabled(false);
            resetConfirmed();
        }
        return;  // part of a line: wait for its end
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // End of input: nobody can confirm the reset, and going on unconfirmed could program an
    // instrument that is not in its boot loader.
    promptNotifier_->setEnabled(false);
    console_.message("No answer to the reset prompt");
    finish(kTransferFailed);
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
    try {
        machine_.setMaxRestarts(options_.maxRetries);
        driver_.start(port_, options_.marker, options_.sendBoot, options_.withFlash);
    } catch (const std::exception& e) {
        console_.message(e.what());
        finish(kFileError);
    }
}

void Session::onPortLost(const QString& what) {
    const std::string text =
        "Lost the connection to " + port_.deviceName() + ": " + what.toStdString();
    switch (phase_) {
        case Phase::Searching:
            break;  // discovery moves on to the next port at its next tick
        case Phase::Prompting:
            console_.message(text);
            finish(kTransferFailed);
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
    console_.message("Lost the connection to " + device.toStdString() + ": " + what.toStdString());
    finish(kTransferFailed);
}

void Session::interrupt() {
    if (done_) {
        return;
    }
    console_.message("Interrupted");
    finish(kTransferFailed);
}

void Session::finish(int code) {
    if (done_) {
        return;
    }
    done_ = true;
    exitCode_ = code;
    phase_ = Phase::Over;
    probeTimer_.stop();
    searchLimit_.stop();
    if (promptNotifier_) {
        promptNotifier_->setEnabled(false);
    }
    driver_.stop(DownloadDriver::Pending::Keep);  // the finish frames may not have been read yet
    port_.clearReceiveHandler();
    port_.close();
    // From the event loop, so that a caller that has not entered it yet still sees it.
    QMetaObject::invokeMethod(
        this, [this, code] { emit done(code); }, Qt::QueuedConnection);
}

// --- Helpers -----------------------------------------------------------------------------------

void Session::traceBytes(char direction, ByteView bytes, std::uint64_t length) {
    if (!options_.trace) {
        return;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%10.6f %c",
                  static_cast<double>(clock_.nsecsElapsed()) / 1e9, direction);
    std::string line = stamp;
    char hex[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        line += hex;
    }
    if (length > bytes.size()) {
        line += " ... (" + std::to_string(length) + " bytes)";  // a reply kept only in part
    }
    console_.trace(line);
}

// --- DownloadView ------------------------------------------------------------------------------

void Session::writing(ByteView bytes) {
    traceBytes('>', bytes);
}

void Session::showStatus(const std::string& text) {
    status_ = text;
}

void Session::showProgress(double, int bar) {
    if (phase_ == Phase::Downloading && status_.rfind(kProgrammingPrefix, 0) == 0) {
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
    console_.result(versionText(machine_.FirmwareVersion));
    finish(kProgrammed);
}

void Session::gaveUp() {
    const PageInProgress at = machine_.pageInProgress();
    console_.message(std::string(at.memory == Memory::Flash ? "Flash" : "EEPROM") + " page " +
                     std::to_string(at.page + 1) + " of " + std::to_string(at.pages) +
                     " was still refused or unanswered after " +
                     std::to_string(options_.maxRetries) + " retries in a row; giving up");
    finish(kTransferFailed);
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
    if (options_.yes) {
        resetConfirmed();
    } else {
        askForReset();
    }
}

}  // namespace qx::cli
