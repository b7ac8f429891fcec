#include "cli/ProductionLine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <utility>

#include "serial/DownloadDriver.h"
#include "serial/Guarded.h"
#include "serial/SerialPort.h"

namespace qx::cli {

namespace {

const char kProgrammingPrefix[] = "Programming";

// Holds the loaded images; nothing is ever sent from it.
class ImagesOnly : public DownloadHost {
  public:
    bool writeBytes(ByteView) override { return false; }
    void startStepTimer() override {}
    void stopStepTimer() override {}
    void restartReplyTimer() override {}
    void stopReplyTimer() override {}
    void detachReceiver() override {}
    void showStatus(const std::string&) override {}
    void showProgress(double, int) override {}
    void reportUnexpected(const std::string&) override {}
};

}  // namespace

// One port: probed once a pass by a discovery of its own, then, once found, downloaded to by a
// driver of its own.
class ProductionLine::Station : public QObject, private DiscoveryView, private DownloadView {
  public:
    enum class State { Idle, Probing, Settled, Found, Downloading, Ended };

    Station(ProductionLine& line, std::string name)
        : line_(line),
          name_(std::move(name)),
          probePort_(
              port_, [this](ByteView bytes) { line_.trace(name_, '>', bytes); },
              [this](const SerialError* failure) {
                  opened_ = failure == nullptr;
                  if (failure != nullptr) {
                      openFailure_ = failure->reason();
                  }
              }),
          discovery_(
              probePort_, static_cast<DiscoveryView&>(*this),
              [this] { return std::vector<std::string>{name_}; }, devicePathFor,
              ProbePace::Settled),
          driver_(static_cast<DownloadView&>(*this)) {
        window_.setSingleShot(true);
        window_.setTimerType(Qt::PreciseTimer);
        window_.setInterval(kProbeIntervalMs);
        connect(&window_, &QTimer::timeout, this, [this] { settle(); });
        driver_.setEndWhenSent(true);
        connect(&driver_, &DownloadDriver::connectionLost, this,
                [this](const QString& device, const QString& what) {
                    if (driver_.machine().end() == DownloadEnd::Finished) {
                        succeed();  // gone after both finish frames
                    } else {
                        fail("Lost the connection to " + device.toStdString() + ": " +
                             what.toStdString());
                    }
                });
        connect(&port_, &SerialPort::portLost, this, [this](const QString& what) {
            if (state_ == State::Found) {  // waiting for the reset prompt or its download
                fail("Lost the connection to " + port_.deviceName() + ": " + what.toStdString());
            }
        });
    }

    ~Station() override { port_.clearReceiveHandler(); }

    const std::string& name() const { return name_; }
    State state() const { return state_; }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    double retries() const { return retries_; }
    double seconds() const { return seconds_; }
    bool opened() const { return opened_; }
    bool stopped() const { return stopped_; }  // ended by the run, not by its own download
    const std::string& openFailure() const { return openFailure_; }

    void beginPass() {
        state_ = State::Probing;
        opened_ = false;
        openFailure_.clear();
        port_.setReceiveHandler([this](SerialPort& sender, int) {
            const Bytes bytes = sender.readAll();
            if (state_ != State::Probing) {
                return;
            }
            guarded([&] {
                if (line_.options_.trace) {
                    traceDecoder_.feed(bytes, [&](const Bytes& line) {
                        line_.trace(name_, '<', line, traceDecoder_.length());
                    });
                }
                discovery_.received(bytes);
            });
        });
        inPass_ = true;
        guarded([&] { discovery_.startPass(); });
        inPass_ = false;
        if (state_ == State::Probing && !opened_) {
            settle();  // could not be opened: nothing to wait for
        }
    }

    // The search is over and this port was not found: let go of it.
    void release() {
        window_.stop();
        port_.clearReceiveHandler();
        port_.close();
        if (state_ == State::Probing) {
            state_ = State::Settled;
        }
    }

    void startDownload() {
        if (state_ != State::Found) {
            return;
        }
        state_ = State::Downloading;
        DownloadMachine& machine = driver_.machine();
        machine.setImagesFrom(*line_.images_);
        machine.setMaxRestarts(line_.options_.maxRetries);
        clock_.start();
        const Options& o = line_.options_;
        driver_.start(port_, o.marker, o.sendBoot, o.withFlash);  // throws on an empty image
    }

    void whenReady(std::function<void()> then) { driver_.whenSent(port_, std::move(then)); }

    // Stops wherever it is; a download not yet ended has failed for this reason.
    void stop(const std::string& reason) {
        stopped_ = true;
        if (state_ == State::Found || state_ == State::Downloading) {
            end(false, reason);
            return;
        }
        driver_.stop(DownloadDriver::Pending::Keep);
        release();
    }

  private:
    void settle() {
        if (state_ != State::Probing) {
            return;
        }
        window_.stop();
        port_.clearReceiveHandler();
        port_.close();
        state_ = State::Settled;
        line_.stationSettled();
    }

    void succeed() { end(true, {}); }
    void fail(const std::string& reason) { end(false, reason); }

    void end(bool ok, const std::string& reason) {
        if (state_ != State::Found && state_ != State::Downloading) {
            return;
        }
        state_ = State::Ended;
        ok_ = ok;
        error_ = reason;
        retries_ = driver_.machine().Retries;
        seconds_ = clock_.isValid() ? static_cast<double>(clock_.nsecsElapsed()) / 1e9 : 0.0;
        driver_.stop(DownloadDriver::Pending::Keep);  // the finish frames may not have been read
        port_.clearReceiveHandler();
        port_.close();
        line_.ended(*this);
    }

    // DiscoveryView
    void showPortName(const std::string&) override { traceDecoder_.reset(); }
    void startProbeTimer() override {
        if (inPass_) {
            window_.start();  // this port's window (or the pass's start: harmless)
        } else {
            settle();  // it answered something else
        }
    }
    void stopProbeTimer() override { window_.stop(); }
    void instrumentFound() override {
        window_.stop();
        port_.clearReceiveHandler();
        state_ = State::Found;
        line_.found(*this);
        line_.stationSettled();
    }

    // DownloadView
    void showStatus(const std::string& text) override { status_ = text; }
    void showProgress(double, int bar) override {
        if (state_ == State::Downloading && status_.rfind(kProgrammingPrefix, 0) == 0) {
            line_.progress(*this, status_, bar);
        }
    }
    void reportUnexpected(const std::string& message) override {
        line_.console_.unexpected(name_ + ": " + message);
    }
    void writing(ByteView bytes) override { line_.trace(name_, '>', bytes); }
    void replyLine(const Bytes& line, std::uint64_t length) override {
        line_.trace(name_, '<', line, length);
    }
    void finished() override { succeed(); }
    void gaveUp() override { fail(gaveUpMessage(driver_.machine(), line_.options_.maxRetries)); }

    ProductionLine& line_;
    std::string name_;
    SerialPort port_;
    ObservedProbePort probePort_;
    Discovery discovery_;
    DownloadDriver driver_;
    QTimer window_;  // the probe's 200 ms to answer
    ReplyDecoder traceDecoder_;
    State state_ = State::Idle;
    bool inPass_ = false;
    bool stopped_ = false;
    bool opened_ = false;
    std::string openFailure_;
    std::string status_;
    QElapsedTimer clock_;
    bool ok_ = false;
    std::string error_;
    double retries_ = 0.0;
    double seconds_ = 0.0;
};

ProductionLine::ProductionLine(Options options, Console& console, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      console_(console),
      imagesHost_(std::make_unique<ImagesOnly>()),
      images_(std::make_unique<DownloadMachine>(*imagesHost_)),
      prompt_(console) {
    clock_.start();
    if (options_.json) {
        events_ = std::make_unique<JsonEvents>();
    }
    passEnd_.setSingleShot(true);
    connect(&passEnd_, &QTimer::timeout, this, &ProductionLine::passEnded);
    searchLimit_.setSingleShot(true);
    connect(&searchLimit_, &QTimer::timeout, this, &ProductionLine::searchTimedOut);
    connect(&prompt_, &ResetPrompt::confirmed, this, &ProductionLine::resetConfirmed);
    connect(&prompt_, &ResetPrompt::noAnswer, this, [this] {
        if (phase_ != Phase::Prompting) {
            return;
        }
        console_.message("No answer to the reset prompt");
        for (Station* station : found_) {
            station->stop("No answer to the reset prompt");
        }
        finish(kTransferFailed);
    });
}

ProductionLine::~ProductionLine() = default;

void ProductionLine::start() {
    if (phase_ != Phase::Idle || done_) {
        return;
    }
    if (!loadFiles(options_, *images_, console_)) {
        finish(kFileError);
        return;
    }
    phase_ = Phase::Searching;
    if (options_.searchTimeoutMs > 0) {
        searchLimit_.start(options_.searchTimeoutMs);
    }
    startPass();
}

// --- The search --------------------------------------------------------------------------------

void ProductionLine::startPass() {
    ++passes_;
    passClock_.start();
    std::vector<std::string> names;
    try {
        names = options_.ports.empty() ? systemPorts_() : options_.ports;
    } catch (const std::exception&) {
        names.clear();  // a list that cannot be read is an empty one; the next pass reads again
    }
    probed_ = names;
    pass_.clear();
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (!seen.insert(name).second) {
            continue;
        }
        auto& station = stations_[name];
        if (!station) {
            station = std::make_unique<Station>(*this, name);
        }
        if (station->state() == Station::State::Found) {
            continue;  // in its boot loader, waiting for the others
        }
        pass_.push_back(station.get());
    }
    for (Station* station : pass_) {
        station->beginPass();
        if (phase_ != Phase::Searching) {
            return;
        }
    }
    stationSettled();  // a pass over nothing, or over ports that all failed at once
}

void ProductionLine::stationSettled() {
    if (phase_ != Phase::Searching || passEnd_.isActive()) {
        return;
    }
    if (std::any_of(pass_.begin(), pass_.end(),
                    [](Station* s) { return s->state() == Station::State::Probing; })) {
        return;
    }
    // From the event loop. A pass that opened no port waits out one window first, so that a
    // list of ports that all fail at once is not read and tried again in a loop.
    const bool opened = std::any_of(pass_.begin(), pass_.end(), [](Station* s) {
        return s->opened() || s->state() == Station::State::Found;
    });
    passEnd_.start(
        opened ? 0
               : static_cast<int>(std::max<qint64>(0, kProbeIntervalMs - passClock_.elapsed())));
}

void ProductionLine::passEnded() {
    if (phase_ != Phase::Searching) {
        return;
    }
    reportOpenFailures();
    if (done_) {
        return;
    }
    if (foundCount() >= std::max(1, options_.count)) {
        searchOver();
    } else {
        startPass();
    }
}

// After the first pass over named ports: say which could not be opened, and give up at once if
// none could. After a pass over the system's list that opened none, some refused for lack of
// permission: say so, once.
void ProductionLine::reportOpenFailures() {
    if (!options_.ports.empty()) {
        if (passes_ != 1) {
            return;
        }
        int failed = 0;
        for (Station* station : pass_) {
            if (!station->opened()) {
                ++failed;
                console_.message(openFailureMessage(station->name(), station->openFailure()));
            }
        }
        if (failed > 0 && failed == static_cast<int>(pass_.size()) && found_.empty()) {
            finish(kNotFound);
        }
        return;
    }
    if (permissionTold_ || pass_.empty()) {
        return;
    }
    std::vector<std::string> denied;
    for (Station* station : pass_) {
        if (station->opened()) {
            return;
        }
        if (lacksPermission(station->openFailure())) {
            denied.push_back(station->name());
        }
    }
    if (!denied.empty()) {
        permissionTold_ = true;
        console_.message(
            openFailureMessage(joined(denied), stations_[denied.front()]->openFailure()));
    }
}

void ProductionLine::searchTimedOut() {
    if (phase_ != Phase::Searching) {
        return;
    }
    const int needed = std::max(1, options_.count);
    const int answered = foundCount();
    if (answered >= needed) {
        searchOver();  // the pass that found them had not quite ended
        return;
    }
    if (answered > 0) {
        console_.message("Only " + std::to_string(answered) + " of " + std::to_string(needed) +
                         " instruments answered within " + secondsText(options_.searchTimeoutMs));
    } else {
        console_.message(notFoundMessage(probed_, options_.searchTimeoutMs));
    }
    finish(kNotFound);
}

int ProductionLine::foundCount() const {
    return static_cast<int>(found_.size());
}

void ProductionLine::found(Station& station) {
    found_.push_back(&station);
    console_.message("Found the instrument on " + station.name());
    if (events_) {
        events_->found(station.name());
    }
}

void ProductionLine::searchOver() {
    phase_ = Phase::Prompting;
    searchLimit_.stop();
    passEnd_.stop();
    for (auto& [name, station] : stations_) {
        if (station->state() != Station::State::Found) {
            station->release();
        }
    }
    if (options_.yes) {
        resetConfirmed();
    } else {
        prompt_.ask();
    }
}

// --- The downloads -----------------------------------------------------------------------------

void ProductionLine::resetConfirmed() {
    if (phase_ != Phase::Prompting) {
        return;
    }
    phase_ = Phase::Downloading;
    const std::vector<Station*> ready = found_;
    for (Station* station : ready) {
        if (station->state() != Station::State::Found) {
            continue;  // lost while the prompt waited
        }
        // Each begins once its boot byte has left, the settle its boot loader needs.
        station->whenReady([this, station] {
            if (phase_ != Phase::Downloading) {
                return;
            }
            try {
                station->startDownload();
            } catch (const std::exception& e) {
                console_.message(e.what());  // the same images for all: none can be sent
                for (Station* other : found_) {
                    other->stop(e.what());
                }
                finish(kFileError);
            }
        });
    }
    checkOver();  // every one may have been lost already
}

void ProductionLine::progress(Station& station, const std::string& status, int percent) {
    if (events_) {
        events_->progress(station.name(), phaseName(status), percent);
    } else {
        console_.portProgress(station.name(), status, percent);
    }
}

// A station ended its download (or lost its port before it began); once every one has, the run
// is over.
void ProductionLine::ended(Station& station) {
    if (phase_ == Phase::Over) {
        return;
    }
    if (!station.ok() && !station.stopped()) {  // a run-wide end is told once, not per port
        const std::string& error = station.error();
        console_.message(
            error.rfind("Lost the connection to ", 0) == 0 ? error : station.name() + ": " + error);
    }
    if (events_) {
        if (station.ok()) {
            events_->programmed(station.name(), versionNumber(images_->FirmwareVersion),
                                station.retries(), station.seconds());
        } else {
            events_->failed(station.name(), station.error());
        }
    }
    checkOver();
}

void ProductionLine::checkOver() {
    if (phase_ != Phase::Downloading) {
        return;
    }
    const bool over = std::all_of(found_.begin(), found_.end(),
                                  [](Station* s) { return s->state() == Station::State::Ended; });
    if (!over) {
        return;
    }
    const bool allOk =
        std::all_of(found_.begin(), found_.end(), [](Station* s) { return s->ok(); });
    finish(allOk ? kProgrammed : kTransferFailed);
}

void ProductionLine::printSummary() {
    if (events_ || found_.empty()) {
        return;
    }
    struct Row {
        std::string port, result, retries, time;
    };
    std::vector<Row> rows{{"Port", "Result", "Retries", "Time"}};
    for (Station* s : found_) {
        const bool ran = s->state() == Station::State::Ended;
        rows.push_back({s->name(),
                        s->ok() ? versionText(images_->FirmwareVersion)
                                : (ran ? s->error() : std::string("Not programmed")),
                        fixed(s->retries(), 1), fixed(s->seconds(), 2) + " s"});
    }
    std::size_t port = 0;
    std::size_t result = 0;
    std::size_t retries = 0;
    for (const Row& row : rows) {
        port = std::max(port, row.port.size());
        result = std::max(result, row.result.size());
        retries = std::max(retries, row.retries.size());
    }
    for (const Row& row : rows) {
        std::string line = row.port + std::string(port - row.port.size() + 2, ' ') + row.result +
                           std::string(result - row.result.size() + 2, ' ') +
                           std::string(retries - row.retries.size(), ' ') + row.retries + "  " +
                           row.time;
        console_.result(line);
    }
}

void ProductionLine::interrupt() {
    if (done_) {
        return;
    }
    console_.message("Interrupted");
    for (Station* station : std::vector<Station*>(found_)) {
        station->stop("Interrupted");
    }
    finish(kTransferFailed);
}

void ProductionLine::finish(int code) {
    if (done_) {
        return;
    }
    const Phase was = phase_;
    phase_ = Phase::Over;
    done_ = true;
    exitCode_ = code;
    searchLimit_.stop();
    passEnd_.stop();
    prompt_.stop();
    for (auto& [name, station] : stations_) {
        station->stop("Not programmed");
    }
    if (was == Phase::Prompting || was == Phase::Downloading) {
        printSummary();
    }
    if (events_) {
        int programmed = 0;
        int failed = 0;
        for (Station* s : found_) {
            (s->ok() ? programmed : failed) += s->state() == Station::State::Ended ? 1 : 0;
        }
        if (code == kNotFound) {
            failed = 0;
        }
        events_->done(code, programmed, failed);
    }
    QMetaObject::invokeMethod(
        this, [this, code] { emit done(code); }, Qt::QueuedConnection);
}

void ProductionLine::trace(const std::string& port, char direction, ByteView bytes,
                           std::uint64_t length) {
    if (options_.trace) {
        console_.trace(
            port + " " +
            traceLine(static_cast<double>(clock_.nsecsElapsed()) / 1e9, direction, bytes, length));
    }
}

}  // namespace qx::cli
