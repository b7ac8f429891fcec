#include "cli/Run.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "cli/PortIdentity.h"
#include "download/FilePath.h"
#include "download/HexImage.h"

namespace qx::cli {

Policy policyOf(const Options& options) {
    if (options.dryRun || !options.all) {
        return Policy::First;
    }
    return options.watch ? Policy::Watch : Policy::All;
}

Run::Run(Options options, Console& console, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      policy_(policyOf(options_)),
      console_(console),
      report_(makeReport(options_, console_, policy_ != Policy::First)),
      prompt_(console) {
    report_->setPortInfos([this] { return portInfos_(); });
    report_->setResultsTold(policy_ == Policy::Watch);
    window_.setTimerType(Qt::PreciseTimer);
    // Each tick counts from the one before was handled: a tick the loop delivered late makes
    // that window longer, never the next one shorter (a repeating timer would catch up).
    window_.setSingleShot(true);
    connect(&window_, &QTimer::timeout, this, &Run::windowTick);
    searchLimit_.setSingleShot(true);
    connect(&searchLimit_, &QTimer::timeout, this, &Run::searchTimedOut);
    connect(&prompt_, &ResetPrompt::confirmed, this, [this] {
        if (phase_ == Phase::Prompting) {
            resetConfirmed();
        }
    });
    connect(&prompt_, &ResetPrompt::noAnswer, this, [this] {
        if (phase_ != Phase::Prompting) {
            return;
        }
        failure_ = "No answer to the reset prompt";
        report_->message(failure_);
        finish(kTransferFailed);
    });
}

Run::~Run() = default;

const DownloadMachine* Run::machine() const {
    const auto station = byName_.find(foundPort_);
    return station != byName_.end() ? &station->second->machine() : nullptr;
}

void Run::start() {
    if (phase_ != Phase::Idle || done_) {
        return;
    }
    // Both files first: a file that does not load never leads to a byte on any port.
    firmware_ = loadFiles(options_, console_);
    if (!firmware_) {
        finish(kFileError);
        return;
    }
    report_->setRunRecord(runRecord(options_, *firmware_));
    if (options_.dryRun) {
        // The names may be long; only the figures go through the fixed buffer.
        char figures[128];
        if (const auto& flash = firmware_->flash) {
            std::snprintf(figures, sizeof figures, ": %d bytes, %d pages of %d", flash->image.used,
                          flash->image.pages, kFlashPageSize);
            report_->dryRun(shownFileName(options_.flashFile) + figures);
        }
        const HexImage& eeprom = firmware_->eeprom.image;
        std::snprintf(figures, sizeof figures, ": %d bytes, %d pages of %d, firmware version %s",
                      eeprom.used, eeprom.pages, kEepromPageSize,
                      versionNumber(firmware_->version).c_str());
        report_->dryRun(shownFileName(options_.eepromFile) + figures);
        finish(kProgrammed);
        return;
    }
    phase_ = Phase::Searching;
    confirmed_ = options_.yes || policy_ == Policy::Watch;
    if (options_.searchTimeoutMs > 0 && policy_ != Policy::Watch) {
        searchLimit_.start(options_.searchTimeoutMs);
    }
    openWindow();
}

Station& Run::stationFor(const std::string& name) {
    Station*& station = byName_[name];
    if (station == nullptr) {
        stations_.push_back(std::make_unique<Station>(
            name, options_, *report_, static_cast<StationOwner&>(*this), *firmware_));
        station = stations_.back().get();
    }
    return *station;
}

int Run::holding() const {
    return static_cast<int>(std::count_if(stations_.begin(), stations_.end(),
                                          [](const auto& s) { return s->holdsUnit(); }));
}

// --- The windows ---------------------------------------------------------------------------------

// One tick of the window clock: a window's middle, its end (and the next window at once while
// the pass goes on, or a tick of rest after it), or the begin of a pass after its rest.
void Run::windowTick() {
    switch (pace_.step()) {
        case PaceStep::Middle:
            for (Station* station : windowed_) {
                station->windowMiddle();
            }
            if (searching()) {
                window_.start(pace_.middleDone());
            }
            return;
        case PaceStep::End: {
            endWindow();
            settled();
            if (!searching()) {
                return;
            }
            if (policy_ == Policy::Watch) {
                showWatching();
                checkOutput();
                if (!searching()) {
                    return;
                }
            }
            const int restMs = pace_.ended(passComplete());
            if (restMs > 0) {
                window_.start(restMs);
                return;
            }
            break;
        }
        case PaceStep::Begin:
            break;
    }
    openWindow();
}

// Begins a window and sets the clock for its next tick. A window in which nothing was probed
// and nothing is to be tried again (every open failed, no port listed) ends the pass at once:
// its tick of rest keeps the pace.
void Run::openWindow() {
    beginWindow();
    settled();  // every open failed at once, say
    if (!searching()) {
        return;
    }
    const bool probing = std::any_of(windowed_.begin(), windowed_.end(),
                                     [](const Station* s) { return s->probeOut(); });
    const bool middle = std::any_of(windowed_.begin(), windowed_.end(),
                                    [](const Station* s) { return s->slot().wantsMiddle(); });
    if (!probing && !middle && passComplete()) {
        pace_.began(false);
        windowTick();  // its end, now
        return;
    }
    window_.start(pace_.began(middle));
}

bool Run::searching() const {
    return !done_ && !draining_ && phase_ == Phase::Searching;
}

// Once every port of the pass has been probed and none of them still has a probe out: what the
// pass tells is told, and a search that has what it needs is over. Nothing is probed sooner for
// it: the next window still starts on the clock.
void Run::settled() {
    if (done_ || phase_ != Phase::Searching || !passComplete() ||
        std::any_of(windowed_.begin(), windowed_.end(),
                    [](const Station* s) { return s->probeOut(); })) {
        return;
    }
    if (!passTold_) {
        passTold_ = true;
        passOver();
        if (done_ || phase_ != Phase::Searching) {
            return;
        }
    }
    if (policy_ == Policy::All && holding() >= std::max(1, options_.count)) {
        searchOver();
    }
}

// Every port gets at most one probe a window. The single run probes its ports in turn: a port
// that cannot be opened hands the window on to the next, and the pass over the list ends with
// the window that reached its end. The others probe every port each window, a pass a window.
void Run::beginWindow() {
    if (policy_ != Policy::First || turn_ >= probed_.size()) {
        newPass();
    }
    if (policy_ == Policy::First) {
        while (turn_ < probed_.size()) {
            Station& station = stationFor(probed_[turn_++]);
            windowed_.push_back(&station);
            station.windowStarted();
            if (done_ || phase_ != Phase::Searching || station.probeOut()) {
                return;
            }
        }
        return;
    }
    std::vector<Station*> stations;
    for (const std::string& name : probed_) {
        stations.push_back(&stationFor(name));
    }
    // A unit still attached whose port is no longer listed is asked too: it has gone once
    // windows in a row have not found it.
    for (const auto& station : stations_) {
        if ((station->state() == SlotState::Programmed || station->state() == SlotState::Failed) &&
            std::find(stations.begin(), stations.end(), station.get()) == stations.end()) {
            stations.push_back(station.get());
        }
    }
    for (Station* station : stations) {
        windowed_.push_back(station);
        station->windowStarted();
        if (done_ || phase_ != Phase::Searching) {
            return;
        }
    }
}

void Run::endWindow() {
    const std::vector<Station*> windowed = std::move(windowed_);
    windowed_.clear();
    for (Station* station : windowed) {
        station->windowEnded();
    }
}

void Run::newPass() {
    ++passes_;
    passTold_ = false;
    turn_ = 0;
    passFailures_.clear();
    std::vector<std::string> names;
    try {
        names = options_.ports.empty() ? systemPorts_() : portsGiven();
    } catch (const std::exception&) {
        names.clear();  // a list that cannot be read is an empty one; the next pass reads again
    }
    // One name is one port: no look-up of it needed to tell it from the others.
    probed_ = skipped_.usable(names.size() > 1 ? distinctPorts(names) : std::move(names));
    permissions_.passStarted(probed_.size());
}

// The names given, with each usb: pattern as the ports that match it now.
std::vector<std::string> Run::portsGiven() {
    const bool patterns = std::any_of(options_.ports.begin(), options_.ports.end(),
                                      [](const std::string& p) { return isUsbPattern(p); });
    if (!patterns) {
        return options_.ports;
    }
    const std::vector<PortInfo> system = portInfos_();
    for (const std::string& given : options_.ports) {
        if (isUsbPattern(given)) {
            std::vector<std::string>& ports = matched_[given];
            for (const std::string& port : resolvePorts({given}, system)) {
                if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
                    ports.push_back(port);
                }
            }
        }
    }
    return resolvePorts(options_.ports, system);
}

bool Run::passComplete() const {
    return policy_ != Policy::First || turn_ >= probed_.size();
}

void Run::opened(Station& station, const SerialError* failure) {
    if (failure == nullptr) {
        permissions_.opened();
        refused_.erase(station.name());
        anyOpened_ = true;
        return;
    }
    passFailures_.insert_or_assign(station.name(), *failure);
    if (failure->kind() == SerialError::Kind::SpeedRefused) {
        permissions_.failed();
        if (skipped_.skip(station.name())) {
            report_->message(openFailureMessage(station.name(), *failure));  // said once
        }
    } else if (keptFromUs(*failure)) {
        if (lacksPermission(*failure)) {
            refused_.insert(station.name());
        }
        permissions_.denied(station.name(), failure->reason(), lacksPermission(*failure));
    } else {
        permissions_.failed();
    }
}

// After the first pass over named ports: say which could not be opened, and give up at once
// if none could (waiting would not make a missing or forbidden device appear, as a rule). After
// a pass over the system's list that could open none of its ports, some of them for lack of
// permission: say so, once; the user can do something about that one.
void Run::passOver() {
    if (!options_.ports.empty()) {
        if (passes_ != 1) {
            return;
        }
        // Each usb: pattern as the ports it stands for in this pass; as it may stand for others
        // later, the run goes on while one is given.
        const std::vector<std::string> named = probed_;
        const bool patterns = !matched_.empty();
        std::vector<std::string> told;
        std::size_t failed = 0;
        std::size_t lastMissing = named.size();  // none
        for (const std::string& name : named) {
            const auto failure = passFailures_.find(name);
            if (failure != passFailures_.end()) {
                ++failed;
                if (failure->second.kind() == SerialError::Kind::NotFound) {
                    lastMissing = told.size();
                }
                if (failure->second.kind() != SerialError::Kind::SpeedRefused) {  // said already
                    told.push_back(openFailureMessage(name, failure->second));
                }
            }
        }
        const bool givingUp = policy_ != Policy::Watch && !patterns && failed > 0 &&
                              failed == named.size() && holding() == 0;
        if (givingUp && lastMissing < told.size()) {
            // A port that is not there is an adapter not plugged in, as a rule: said once, last.
            told[lastMissing] = withHint(told[lastMissing], NotFoundHint::Adapter);
        }
        for (const std::string& message : told) {
            report_->message(message);
        }
        if (givingUp) {
            tellAbsent();
            finish(kNotFound);
        }
        return;
    }
    const std::vector<std::string> denied = permissions_.passEnded();
    if (!denied.empty()) {
        report_->message(openFailureMessage(joined(denied), passFailures_.at(denied.front())));
    }
}

bool Run::heldElsewhere(const Station& station, const std::string& identity) const {
    return std::any_of(stations_.begin(), stations_.end(), [&](const auto& other) {
        return other.get() != &station && other->holdsUnit() &&
               other->slot().identity() == identity;
    });
}

// --- The search's end ----------------------------------------------------------------------------

void Run::searchTimedOut() {
    if (phase_ != Phase::Searching) {
        return;
    }
    const int needed = policy_ == Policy::First ? 1 : std::max(1, options_.count);
    const int answered = holding();
    if (answered >= needed) {
        searchOver();  // the window that found them had not quite ended
        return;
    }
    if (answered > 0) {
        report_->message("Only " + std::to_string(answered) + " of " + std::to_string(needed) +
                         " instruments answered within " + secondsText(options_.searchTimeoutMs));
    } else {
        report_->message(notFoundMessage(probed_, options_.searchTimeoutMs, notFoundHint()));
    }
    tellAbsent();
    finish(kNotFound);
}

// The one thing to check first: a refused port stays refused until the user acts, whatever the
// others did; silence only says something once a port could be asked.
NotFoundHint Run::notFoundHint() const {
    if (probed_.empty()) {
        return NotFoundHint::Adapter;
    }
    if (std::any_of(probed_.begin(), probed_.end(),
                    [this](const std::string& port) { return refused_.count(port) > 0; })) {
        return NotFoundHint::Permission;
    }
    return anyOpened_ ? NotFoundHint::Line : NotFoundHint::None;
}

void Run::found(Station& station) {
    report_->found(station.name());
    if (policy_ == Policy::First) {
        foundPort_ = station.name();
        if (report_->outputError()) {
            finish(kOutputError);  // nothing begins that could not be told
            return;
        }
        searchOver();
        return;
    }
    checkOutput();
    // With --count the unit waits for the others; otherwise, once the reset is confirmed, it
    // need wait for nobody.
    if (confirmed_ && !draining_ && (options_.count == 0 || policy_ == Policy::Watch)) {
        beginDownload(station);
    }
    settled();
}

void Run::gone(Station&) {
    showWatching();
}

void Run::searchOver() {
    phase_ = confirmed_ ? Phase::Downloading : Phase::Prompting;
    searchLimit_.stop();
    window_.stop();
    endWindow();
    for (const auto& station : stations_) {
        if (!station->busy()) {
            station->release();
        }
    }
    tellAbsent();
    if (confirmed_) {
        resetConfirmed();
    } else {
        prompt_.ask();
    }
}

// Every named port that never answered, once the search is over.
void Run::tellAbsent() {
    if (absentTold_) {
        return;
    }
    absentTold_ = true;
    const auto answered = [&](const std::string& name) {
        const auto station = byName_.find(name);
        return station != byName_.end() && station->second->everAnswered();
    };
    for (const std::string& name : distinctPorts(options_.ports)) {
        // A pattern is absent when no port it stood for answered.
        const std::vector<std::string>& ports =
            isUsbPattern(name) ? matched_[name] : std::vector<std::string>{name};
        if (std::none_of(ports.begin(), ports.end(), answered)) {
            report_->absent(name);
        }
    }
}

// --- The downloads -------------------------------------------------------------------------------

void Run::resetConfirmed() {
    phase_ = Phase::Downloading;
    confirmed_ = true;
    for (const auto& station : stations_) {
        if (station->state() == SlotState::Found) {
            beginDownload(*station);
        }
    }
    checkOver();  // every one may have been lost already
}

// Begins once the boot byte has left, the settle the boot loader needs.
void Run::beginDownload(Station& station) {
    station.whenReady([this, &station] {
        if (done_ || draining_ || station.state() != SlotState::Found) {
            return;
        }
        try {
            station.startDownload();
        } catch (const std::exception& e) {
            failure_ = e.what();  // the same images for all: none can be sent
            report_->message(failure_);
            finish(kFileError);
        }
    });
}

void Run::lostWhileWaiting(Station& station, const std::string& why) {
    if (phase_ == Phase::Searching && policy_ != Policy::First) {
        // No download happened: it no longer counts, and the port is searched afresh.
        report_->message(why);
        station.lose();
        return;
    }
    station.end(DownloadEnd::Lost, why);
}

void Run::ended(Station& station) {
    report_->result(station.name(), station.result());
    if (policy_ == Policy::Watch) {
        // One line a unit, whatever its end, for the journal and whoever reads it.
        report_->message(unitLine(station.name(), station.result(), journal_));
    }
    if (policy_ == Policy::First) {
        finish(station.result().ok() ? kProgrammed : kTransferFailed);
        return;
    }
    if (policy_ == Policy::Watch && !done_) {
        showWatching();
    }
    checkOutput();
    checkOver();
}

// Output that cannot be written ends the run, but only once the downloads running are over:
// none is left half-done.
void Run::checkOutput() {
    if (draining_ || done_ || !report_->outputError()) {
        return;
    }
    drain(false);
}

// No more searching and no new download; the run ends when the running ones have. A unit found
// and not yet begun is not programmed: stopped by a signal it says so; when the output failed it
// is let go without a word, as nothing could be told of it.
void Run::drain(bool signalled) {
    draining_ = true;
    searchLimit_.stop();
    window_.stop();
    endWindow();
    prompt_.stop();
    for (const auto& station : stations_) {
        if (station->state() == SlotState::Found && signalled) {
            station->end(DownloadEnd::Interrupted, "Not programmed", true);
        }
        station->release();
    }
    QMetaObject::invokeMethod(
        this, [this] { checkOver(); }, Qt::QueuedConnection);
}

void Run::checkOver() {
    if (done_ || policy_ == Policy::First) {
        return;  // the single run ends with its unit
    }
    const bool running =
        std::any_of(stations_.begin(), stations_.end(), [](const auto& s) { return s->busy(); });
    if (running || (!draining_ && (policy_ == Policy::Watch || phase_ != Phase::Downloading))) {
        return;
    }
    finish(report_->failed() == 0 ? kProgrammed : kTransferFailed);
}

void Run::showWatching() {
    if (policy_ != Policy::Watch) {
        return;
    }
    const int waiting =
        static_cast<int>(std::count_if(stations_.begin(), stations_.end(), [](const auto& s) {
            return s->state() != SlotState::Downloading;
        }));
    report_->watching(waiting);
}

void Run::interrupt() {
    if (done_) {
        return;
    }
    if (policy_ == Policy::Watch && !draining_) {
        // The operator's way to stop the bench: the units being programmed still finish.
        const bool running = std::any_of(stations_.begin(), stations_.end(), [](const auto& s) {
            return s->state() == SlotState::Downloading;
        });
        if (running) {
            report_->message(
                "Stopping once the downloads under way have finished (again to abandon them)");
        }
        drain(true);
        return;
    }
    failure_ = "Interrupted";
    report_->message(failure_);
    finish(kTransferFailed);
}

void Run::finish(int code) {
    if (done_) {
        return;
    }
    done_ = true;
    phase_ = Phase::Over;
    searchLimit_.stop();
    window_.stop();
    endWindow();
    prompt_.stop();
    // Every unit found has its result: one the run stops is told once, by the message before.
    for (const auto& station : stations_) {
        station->end(DownloadEnd::Interrupted, failure_.empty() ? "Not programmed" : failure_,
                     true);
        station->release();
    }
    if (policy_ != Policy::First && passes_ > 0) {
        tellAbsent();
    }
    report_->summary();
    // done's exit status is the process's: an output that failed before it is said first.
    const bool failedBefore = report_->outputError().has_value();
    code = checkedExit(code, *report_, console_);
    report_->done(code);
    if (!failedBefore) {
        code = checkedExit(code, *report_, console_);
    }
    exitCode_ = code;
    // From the event loop, so that a caller that has not entered it yet still sees it.
    QMetaObject::invokeMethod(
        this, [this, code] { emit done(code); }, Qt::QueuedConnection);
}

}  // namespace qx::cli
