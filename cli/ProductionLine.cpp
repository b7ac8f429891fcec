#include "cli/ProductionLine.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "download/HexImage.h"
#include "serial/PortList.h"

namespace qx::cli {

ProductionLine::ProductionLine(Options options, Console& console, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      console_(console),
      report_(makeReport(options_, console_, true)),
      prompt_(console) {
    passEnd_.setSingleShot(true);
    connect(&passEnd_, &QTimer::timeout, this, &ProductionLine::passEnded);
    searchLimit_.setSingleShot(true);
    connect(&searchLimit_, &QTimer::timeout, this, &ProductionLine::searchTimedOut);
    connect(&prompt_, &ResetPrompt::confirmed, this, &ProductionLine::resetConfirmed);
    connect(&prompt_, &ResetPrompt::noAnswer, this, [this] {
        if (phase_ != Phase::Prompting) {
            return;
        }
        report_->message("No answer to the reset prompt");
        failure_ = "No answer to the reset prompt";
        finish(kTransferFailed);
    });
}

ProductionLine::~ProductionLine() = default;

void ProductionLine::start() {
    if (phase_ != Phase::Idle || done_) {
        return;
    }
    if (!loadFiles(options_, images_, console_)) {
        finish(kFileError);
        return;
    }
    phase_ = Phase::Searching;
    confirmed_ = options_.yes || options_.watch;
    if (options_.searchTimeoutMs > 0 && !options_.watch) {
        searchLimit_.start(options_.searchTimeoutMs);
    }
    startPass();
}

Station& ProductionLine::stationFor(const std::string& name) {
    Station*& station = byName_[name];
    if (station == nullptr) {
        stations_.push_back(std::make_unique<Station>(options_, *report_,
                                                      static_cast<StationOwner&>(*this), images_,
                                                      Station::Search::OnePass));
        station = stations_.back().get();
        station->setName(name);
    }
    return *station;
}

int ProductionLine::holding() const {
    return static_cast<int>(std::count_if(stations_.begin(), stations_.end(), [](const auto& s) {
        return s->state() != Station::State::Idle && s->state() != Station::State::Probing;
    }));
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
    probed_ = distinctPorts(names);
    pass_.clear();
    std::set<Station*> listed;
    for (const std::string& name : probed_) {
        Station& station = stationFor(name);
        listed.insert(&station);
        // Found, downloading or done: not probed (nothing goes through an alias to a unit in
        // its boot loader). Done ones are probed in --watch only, to see whether they went.
        if (station.state() == Station::State::Idle ||
            (station.state() == Station::State::Ended && departing_.count(&station) > 0)) {
            pass_.push_back(&station);
        }
    }
    // A unit whose port is no longer listed, or now opens another device (a slot re-pointed,
    // an adapter swapped between two probes), has gone with its device.
    for (auto it = departing_.begin(); it != departing_.end();) {
        if (listed.count(it->first) == 0 || portIdentity(it->first->name()) != it->second) {
            it->first->reset();
            it = departing_.erase(it);
        } else {
            ++it;
        }
    }
    // The pass as a whole first, then its probes: none can settle a pass still being started.
    for (Station* station : pass_) {
        station->readyForPass();
    }
    checking_.clear();
    for (Station* station : pass_) {
        if (departing_.count(station) > 0) {
            checking_.insert(station);
            station->checkPresence();
        } else {
            station->probe();
        }
        if (done_ || phase_ != Phase::Searching) {
            return;
        }
    }
    passSettled();  // a pass over nothing, or over ports that all failed at once
}

void ProductionLine::settled(Station&) {
    passSettled();
}

void ProductionLine::passSettled() {
    if (phase_ != Phase::Searching || passEnd_.isActive()) {
        return;
    }
    if (std::any_of(pass_.begin(), pass_.end(),
                    [](Station* s) { return s->state() == Station::State::Probing; })) {
        return;
    }
    // From the event loop. A pass that opened no port waits out one window first, so that a
    // list of ports that all fail at once is not read and tried again in a loop.
    const bool opened =
        std::any_of(pass_.begin(), pass_.end(), [](Station* s) { return s->opened(); });
    passEnd_.start(
        opened ? 0
               : static_cast<int>(std::max<qint64>(0, kProbeIntervalMs - passClock_.elapsed())));
}

void ProductionLine::passEnded() {
    if (phase_ != Phase::Searching || done_) {
        return;
    }
    reportOpenFailures();
    if (done_) {
        return;
    }
    for (Station* station : checking_) {
        if (!station->present()) {
            departing_.erase(station);  // the last unit has gone: ready for the next
            station->reset();
        }
    }
    if (options_.watch) {
        showWatching();
        checkOutput();
        if (!draining_) {
            startPass();
        }
        return;
    }
    if (holding() >= std::max(1, options_.count)) {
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
            if (!station->opened() && station->openFailure() != nullptr) {
                ++failed;
                report_->message(openFailureMessage(station->name(), *station->openFailure()));
            }
        }
        if (!options_.watch && failed > 0 && failed == static_cast<int>(pass_.size()) &&
            holding() == 0) {
            tellAbsent();
            finish(kNotFound);
        }
        return;
    }
    if (permissionTold_ || pass_.empty()) {
        return;
    }
    std::vector<std::string> denied;
    const SerialError* first = nullptr;
    for (Station* station : pass_) {
        if (station->opened()) {
            return;
        }
        if (station->openFailure() != nullptr && lacksPermission(*station->openFailure())) {
            denied.push_back(station->name());
            first = first != nullptr ? first : station->openFailure();
        }
    }
    if (first != nullptr) {
        permissionTold_ = true;
        report_->message(openFailureMessage(joined(denied), *first));
    }
}

void ProductionLine::searchTimedOut() {
    if (phase_ != Phase::Searching) {
        return;
    }
    const int needed = std::max(1, options_.count);
    const int answered = holding();
    if (answered >= needed) {
        searchOver();  // the pass that found them had not quite ended
        return;
    }
    if (answered > 0) {
        report_->message("Only " + std::to_string(answered) + " of " + std::to_string(needed) +
                         " instruments answered within " + secondsText(options_.searchTimeoutMs));
    } else {
        report_->message(notFoundMessage(probed_, options_.searchTimeoutMs));
    }
    tellAbsent();
    finish(kNotFound);
}

void ProductionLine::found(Station& station) {
    report_->found(station.name());
    checkOutput();
    // With --count the unit waits for the others; otherwise, once the reset is confirmed, it
    // need wait for nobody.
    if (confirmed_ && !draining_ && (options_.count == 0 || options_.watch)) {
        beginDownload(station);
    }
}

void ProductionLine::lostWhileWaiting(Station& station, const std::string& why) {
    if (phase_ == Phase::Searching) {
        // No download happened: it no longer counts, and the port is searched afresh.
        report_->message(why);
        station.reset();
        return;
    }
    station.end(Outcome::Lost, why);
}

void ProductionLine::searchOver() {
    phase_ = confirmed_ ? Phase::Downloading : Phase::Prompting;
    searchLimit_.stop();
    passEnd_.stop();
    for (const auto& station : stations_) {
        station->release();
    }
    tellAbsent();
    if (confirmed_) {
        resetConfirmed();
    } else {
        prompt_.ask();
    }
}

// Every named port that never answered, once the search is over.
void ProductionLine::tellAbsent() {
    if (absentTold_) {
        return;
    }
    absentTold_ = true;
    for (const std::string& name : distinctPorts(options_.ports)) {
        const auto station = byName_.find(name);
        if (station == byName_.end() || !station->second->everAnswered()) {
            report_->absent(name);
        }
    }
}

// --- The downloads -----------------------------------------------------------------------------

void ProductionLine::resetConfirmed() {
    if (phase_ != Phase::Prompting && phase_ != Phase::Downloading) {
        return;
    }
    phase_ = Phase::Downloading;
    confirmed_ = true;
    for (const auto& station : stations_) {
        if (station->state() == Station::State::Found) {
            beginDownload(*station);
        }
    }
    checkOver();  // every one may have been lost already
}

// Begins once the boot byte has left, the settle the boot loader needs.
void ProductionLine::beginDownload(Station& station) {
    station.whenReady([this, &station] {
        if (done_ || draining_ || station.state() != Station::State::Found) {
            return;
        }
        try {
            station.startDownload();
        } catch (const std::exception& e) {
            report_->message(e.what());  // the same images for all: none can be sent
            failure_ = e.what();
            finish(kFileError);
        }
    });
}

void ProductionLine::ended(Station& station) {
    report_->result(station.name(), station.result());
    if (options_.watch && !done_) {
        departing_.emplace(&station, portIdentity(station.name()));
        showWatching();
    }
    checkOutput();
    checkOver();
}

// Output that cannot be written ends the run, but only once the downloads running are over:
// none is left half-done.
void ProductionLine::checkOutput() {
    if (draining_ || done_ || report_->outputError().empty()) {
        return;
    }
    drain();
}

// No more searching and no new download; the run ends when the running ones have. Units found
// but not yet begun are let go without a download.
void ProductionLine::drain() {
    draining_ = true;
    searchLimit_.stop();
    passEnd_.stop();
    prompt_.stop();
    for (const auto& station : stations_) {
        if (station->state() == Station::State::Found) {
            station->reset();
        } else {
            station->release();
        }
    }
    QMetaObject::invokeMethod(
        this, [this] { checkOver(); }, Qt::QueuedConnection);
}

void ProductionLine::checkOver() {
    if (done_) {
        return;
    }
    const bool running = std::any_of(stations_.begin(), stations_.end(), [](const auto& s) {
        return s->state() == Station::State::Found || s->state() == Station::State::Downloading;
    });
    if (running || (!draining_ && (options_.watch || phase_ != Phase::Downloading))) {
        return;
    }
    finish(report_->failed() == 0 ? kProgrammed : kTransferFailed);
}

void ProductionLine::showWatching() {
    const int waiting =
        static_cast<int>(std::count_if(stations_.begin(), stations_.end(), [](const auto& s) {
            return s->state() != Station::State::Downloading;
        }));
    report_->watching(waiting);
}

void ProductionLine::interrupt() {
    if (done_) {
        return;
    }
    if (options_.watch && !draining_) {
        // The operator's way to stop the bench: the units being programmed still finish.
        const bool running = std::any_of(stations_.begin(), stations_.end(), [](const auto& s) {
            return s->state() == Station::State::Downloading;
        });
        if (running) {
            report_->message(
                "Stopping once the downloads under way have finished (again to abandon them)");
        }
        drain();
        return;
    }
    report_->message("Interrupted");
    failure_ = "Interrupted";
    for (const auto& station : stations_) {
        station->stop(Outcome::Interrupted, "Interrupted");
    }
    finish(kTransferFailed);
}

void ProductionLine::finish(int code) {
    if (done_) {
        return;
    }
    phase_ = Phase::Over;
    done_ = true;
    searchLimit_.stop();
    passEnd_.stop();
    prompt_.stop();
    for (const auto& station : stations_) {
        station->stop(Outcome::Interrupted, failure_.empty() ? "Not programmed" : failure_);
    }
    if (passes_ > 0) {
        tellAbsent();
    }
    report_->summary();
    report_->done(code);
    code = checkedExit(code, *report_, console_);
    exitCode_ = code;
    QMetaObject::invokeMethod(
        this, [this, code] { emit done(code); }, Qt::QueuedConnection);
}

}  // namespace qx::cli
