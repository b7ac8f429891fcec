#include "cli/Station.h"

#include <utility>

#include "cli/Session.h"
#include "download/HexImage.h"
#include "link/Frames.h"
#include "serial/Guarded.h"
#include "serial/PortList.h"

namespace qx::cli {

// The port as the search sees it: every open told to the station, every write traced, and in a
// presence check the 'Z' held back (the unit there has had its download; it stays as it is).
class Station::ObservedPort : public ProbePort {
  public:
    explicit ObservedPort(Station& station) : station_(station) {}

    void setDeviceName(const std::string& device) override { station_.port_.setDeviceName(device); }
    void open() override {
        try {
            station_.port_.open();
        } catch (const SerialError& e) {
            station_.openFailure_ = std::make_unique<SerialError>(e);
            station_.owner_.opened(station_, &e);
            throw;
        }
        station_.opened_ = true;
        station_.openFailure_.reset();
        station_.owner_.opened(station_, nullptr);
    }
    bool isOpen() const override { return station_.port_.isOpen(); }
    void close() override { station_.port_.close(); }
    void purge(Direction direction) override { station_.port_.purge(direction); }
    void write(ByteView bytes) override {
        if (station_.presence_ && bytes.size() == 1 && bytes[0] == kBootByte) {
            return;
        }
        station_.writing(bytes);
        station_.port_.write(bytes);
    }

  private:
    Station& station_;
};

Station::Station(const Options& options, Report& report, StationOwner& owner,
                 const DownloadMachine& images, Search search, PortLister names)
    : options_(options),
      report_(report),
      owner_(owner),
      images_(images),
      search_(search),
      names_(std::move(names)),
      probePort_(std::make_unique<ObservedPort>(*this)) {
    PortLister lister = names_;
    if (search_ == Search::OnePass) {
        lister = [this] { return std::vector<std::string>{name_}; };
    }
    discovery_ = std::make_unique<Discovery>(*probePort_, static_cast<DiscoveryView&>(*this),
                                             std::move(lister), devicePathFor, ProbePace::Settled);
    window_.setTimerType(Qt::PreciseTimer);
    window_.setInterval(kProbeIntervalMs);
    window_.setSingleShot(search_ == Search::OnePass);
    connect(&window_, &QTimer::timeout, this, &Station::windowPassed);
    connect(&port_, &SerialPort::portLost, this, &Station::onPortLost);
    newDriver();
}

Station::~Station() {
    port_.clearReceiveHandler();
}

void Station::newDriver() {
    if (driver_) {
        driver_->stop(DownloadDriver::Pending::Keep);
        driver_->disconnect(this);
        driver_.release()->deleteLater();  // it may be the one calling us
    }
    driver_ = std::make_unique<DownloadDriver>(static_cast<DownloadView&>(*this));
    driver_->setEndWhenSent(true);  // ends as soon as the last finish frame has left
    connect(driver_.get(), &DownloadDriver::connectionLost, this, &Station::onDriverLost);
}

void Station::reset() {
    window_.stop();
    port_.clearReceiveHandler();
    port_.close();
    newDriver();
    state_ = State::Idle;
    result_ = {};
    status_.clear();
    opened_ = false;
    presence_ = false;
    clock_.invalidate();
}

// --- The search ---------------------------------------------------------------------------------

void Station::readyForPass() {
    state_ = State::Probing;
    opened_ = false;
    present_ = false;
    presence_ = false;
}

void Station::attachProbeReceiver() {
    port_.setReceiveHandler([this](SerialPort& sender, int) {
        const Bytes bytes = sender.readAll();
        if (state_ != State::Probing) {
            return;
        }
        guarded([&] {
            if (options_.trace) {
                traceDecoder_.feed(bytes, [&](const Bytes& line) {
                    report_.trace(name_, '<', line, traceDecoder_.length());
                });
            }
            discovery_->received(bytes);
        });
    });
}

void Station::probe() {
    if (state_ != State::Probing) {
        readyForPass();
    }
    attachProbeReceiver();
    inProbe_ = true;
    guarded([&] { discovery_->startPass(); });
    inProbe_ = false;
    if (search_ == Search::OnePass && state_ == State::Probing && !opened_) {
        settle();  // could not be opened: nothing to wait for
    }
}

void Station::checkPresence() {
    readyForPass();
    presence_ = true;
    probe();
}

void Station::release() {
    if (state_ != State::Idle && state_ != State::Probing) {
        return;  // a unit found keeps its port
    }
    window_.stop();
    port_.clearReceiveHandler();
    port_.close();
    if (state_ == State::Probing) {
        state_ = State::Idle;
    }
}

void Station::settle() {
    if (state_ != State::Probing) {
        return;
    }
    window_.stop();
    port_.clearReceiveHandler();
    port_.close();
    state_ = State::Idle;
    owner_.settled(*this);
}

void Station::windowPassed() {
    if (search_ == Search::OnePass) {
        settle();
        return;
    }
    guarded([&] { discovery_->probeStep(); });
    if (state_ == State::Probing) {
        owner_.settled(*this);
    }
}

void Station::showPortName(const std::string&) {
    traceDecoder_.reset();  // a reply half-read from the previous port means nothing here
}

void Station::startProbeTimer() {
    if (search_ == Search::Sequential || inProbe_) {
        window_.start();  // this port's window (or the pass's start: harmless)
    } else {
        settle();  // it answered something else
    }
}

void Station::stopProbeTimer() {
    window_.stop();
}

void Station::instrumentFound() {
    window_.stop();
    port_.clearReceiveHandler();
    everAnswered_ = true;
    if (presence_) {
        present_ = true;  // the last unit is still there
        settle();
        return;
    }
    if (search_ == Search::Sequential) {
        name_ = discovery_->foundPort();
    }
    state_ = State::Found;
    owner_.found(*this);
    if (search_ == Search::OnePass && state_ == State::Found) {
        owner_.settled(*this);
    }
}

// --- The download -------------------------------------------------------------------------------

void Station::whenReady(std::function<void()> then) {
    driver_->whenSent(port_, std::move(then));
}

void Station::startDownload() {
    if (state_ != State::Found) {
        return;
    }
    state_ = State::Downloading;
    DownloadMachine& machine = driver_->machine();
    machine.setImagesFrom(images_);
    machine.setMaxRestarts(options_.maxRetries);
    clock_.start();
    driver_->start(port_, options_.marker, options_.sendBoot, options_.withFlash);
}

void Station::stop(Outcome outcome, const std::string& why) {
    if (state_ == State::Found || state_ == State::Downloading) {
        end(outcome, why, true);
        return;
    }
    driver_->stop(DownloadDriver::Pending::Keep);
    release();
}

void Station::end(Outcome outcome, const std::string& why, bool byRun) {
    if (state_ != State::Found && state_ != State::Downloading) {
        return;
    }
    state_ = State::Ended;
    result_.outcome = outcome;
    result_.error = outcome == Outcome::Programmed ? std::string() : why;
    result_.byRun = byRun;
    result_.restarts = driver_->machine().restarts();
    result_.refusals = driver_->machine().refusals();
    result_.timeouts = driver_->machine().timeouts();
    result_.seconds = clock_.isValid() ? static_cast<double>(clock_.nsecsElapsed()) / 1e9 : 0.0;
    result_.version = images_.FirmwareVersion;
    driver_->stop(DownloadDriver::Pending::Keep);  // the finish frames may not have been read
    port_.clearReceiveHandler();
    port_.close();
    owner_.ended(*this);
}

void Station::onDriverLost(const QString& device, const QString& what) {
    if (driver_->machine().end() == DownloadEnd::Finished) {
        end(Outcome::Programmed, {});  // gone after both finish frames: it has them all
        return;
    }
    end(Outcome::Lost, "Lost the connection to " + shownFileName(device.toStdString()) + ": " +
                           what.toStdString());
}

void Station::onPortLost(const QString& what) {
    if (state_ == State::Found) {  // waiting in its boot loader; a download reports through
                                   // the driver
        owner_.lostWhileWaiting(*this, "Lost the connection to " +
                                           shownFileName(port_.deviceName()) + ": " +
                                           what.toStdString());
    }
}

// --- DownloadView -------------------------------------------------------------------------------

void Station::showProgress(double, int bar) {
    const DownloadMachine& machine = driver_->machine();
    // Only pages count: not the zero of the preparation, nor anything after a failed end.
    if (state_ == State::Downloading && (machine.running() || machine.succeeded())) {
        report_.progress(name_, machine.pageInProgress().memory, status_, bar);
    }
}

void Station::reportUnexpected(const std::string& message) {
    report_.unexpected(name_, message);
}

void Station::writing(ByteView bytes) {
    if (options_.trace) {
        report_.trace(name_, '>', bytes);
    }
}

void Station::replyLine(const Bytes& line, std::uint64_t length) {
    if (options_.trace) {
        report_.trace(name_, '<', line, length);
    }
}

void Station::finished() {
    // Every page was acknowledged and the finish frames have left; they need no answer.
    end(Outcome::Programmed, {});
}

void Station::gaveUp() {
    end(Outcome::GaveUp, gaveUpMessage(driver_->machine(), options_.maxRetries));
}

}  // namespace qx::cli
