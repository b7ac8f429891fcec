#include "cli/Station.h"

#include <exception>
#include <utility>
#include <variant>

#include "cli/Messages.h"
#include "cli/PortIdentity.h"
#include "download/HexImage.h"
#include "link/Frames.h"
#include "link/ReplyText.h"
#include "serial/Guarded.h"
#include "serial/PortList.h"

namespace qx::cli {

Station::Station(std::string name, const Options& options, Report& report, StationOwner& owner,
                 const Firmware& firmware)
    : name_(std::move(name)),
      options_(options),
      report_(report),
      owner_(owner),
      firmware_(firmware),
      holdOpen_(!options.ports.empty()) {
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
        driver_.release()->deleteLater();  // harmless should it be on the call stack
    }
    driver_ = std::make_unique<DownloadDriver>(static_cast<DownloadView&>(*this));
    driver_->setEndWhenSent(true);  // ends as soon as the last finish frame has left
}

// --- What the slot asks of the port
// ---------------------------------------------------------------

SlotOpen Station::openPort() {
    const std::string path = devicePathFor(name_);
    if (port_.isOpen() && !port_.leadsHere(path)) {
        closeNow();  // gone, or the name leads to another device now
    }
    if (!port_.isOpen()) {
        try {
            port_.setDeviceName(path);
            port_.open();
        } catch (const SerialError& e) {
            owner_.opened(*this, &e);
            return {};
        }
        traceDecoder_.reset();
    }
    // A port kept from an earlier window is asked again as it is, with no new open, lock file or
    // line set-up: named ports while their device is there, a unit's port while it answers.
    owner_.opened(*this, nullptr);
    port_.setReceiveHandler([this](SerialPort& sender, int) {
        const Bytes bytes = sender.readAll();
        guarded([&] {
            if (options_.trace) {
                traceDecoder_.feed(bytes, [&](const Bytes& line) {
                    report_.trace(name_, '<', line, traceDecoder_.length());
                });
            }
            slot_.received(bytes);
        });
    });
    const std::string identity = port_.deviceIdentity();
    return {true, identity, owner_.heldElsewhere(*this, identity)};
}

bool Station::writeProbeByte(std::uint8_t byte) {
    on(event::Writing{ByteView(&byte, 1)});
    port_.write(ByteView(&byte, 1));
    if (port_.isOpen()) {
        return true;
    }
    closeNow();  // lost: skipped this window, and opened afresh the next
    return false;
}

bool Station::sendProbe() {
    try {
        port_.purge(Direction::Both);  // what waits from before means nothing to this probe
    } catch (const std::exception&) {
        closeNow();
        return false;
    }
    return writeProbeByte(kProbeByte);
}

bool Station::sendBoot() {
    return writeProbeByte(kBootByte);
}

// The slot is done with the port for now. A port named on the command line stays open while its
// device is there (the system's list is closed, so that no other program's device is held):
// what arrives meanwhile is read and dropped, as the slot listens only while its probe is out.
void Station::closePort() {
    if (!holdOpen_) {
        closeNow();
    }
}

void Station::closeNow() {
    port_.clearReceiveHandler();
    port_.close();
}

void Station::unitFound() {
    // A new unit: nothing of the last one's download or result carries over.
    port_.clearReceiveHandler();  // what its boot loader says next is the download's
    newDriver();
    result_ = {};
    clock_.invalidate();
    owner_.found(*this);
}

void Station::unitGone() {
    owner_.gone(*this);
}

// --- The download -------------------------------------------------------------------------------

void Station::whenReady(std::function<void()> then) {
    driver_->whenSent(port_, std::move(then));
}

void Station::startDownload() {
    if (state() != SlotState::Found) {
        return;
    }
    slot_.downloadStarted();
    driver_->machine().setMaxRestarts(options_.maxRetries);
    clock_.start();
    driver_->start(port_, firmware_, options_.sendBoot);
}

void Station::end(DownloadEnd outcome, const std::string& why, bool byRun) {
    if (!busy()) {
        return;
    }
    result_.outcome = outcome;
    result_.error =
        outcome == DownloadEnd::Programmed ? std::nullopt : std::optional<std::string>(why);
    result_.byRun = byRun;
    const DownloadMachine& machine = driver_->machine();
    result_.restarts = machine.counts().restarts;
    result_.refusals = machine.counts().refusals;
    result_.timeouts = machine.counts().timeouts;
    result_.seconds = clock_.isValid() ? static_cast<double>(clock_.nsecsElapsed()) / 1e9 : 0.0;
    result_.version = machine.firmwareVersion();
    driver_->stop(DownloadDriver::Pending::Keep);  // the finish frames may not have been read
    slot_.downloadStarted();                       // a unit ended before its download began
    slot_.downloadEnded(outcome == DownloadEnd::Programmed);
    owner_.ended(*this);
}

void Station::lose() {
    driver_->stop(DownloadDriver::Pending::Keep);
    slot_.lost();
    closeNow();
}

void Station::release() {
    if (state() == SlotState::Downloading) {
        return;  // a download under way keeps its port
    }
    driver_->stop(DownloadDriver::Pending::Keep);
    slot_.release();
    closeNow();  // a port kept between windows is let go too
}

std::string Station::lostMessage(const std::string& what) const {
    return lostConnectionText(shownPort(port_.deviceName()), what);
}

void Station::onPortLost(const QString& what) {
    // Waiting in its boot loader; a download reports through the driver, and a probe's window
    // simply goes unanswered.
    if (state() == SlotState::Found) {
        owner_.lostWhileWaiting(*this, lostMessage(what.toStdString()));
    }
}

// --- DownloadView -------------------------------------------------------------------------------

void Station::on(const DownloadEvent& event) {
    if (const auto* writing = std::get_if<event::Writing>(&event)) {
        if (options_.trace) {
            report_.trace(name_, '>', writing->bytes);
        }
    } else if (const auto* replied = std::get_if<event::Replied>(&event)) {
        if (options_.trace) {
            report_.trace(name_, '<', replied->line, replied->length);
        }
    } else if (const auto* unexpected = std::get_if<event::Unexpected>(&event)) {
        report_.unexpected(name_, unexpectedResponse(unexpected->line, unexpected->length));
    } else if (const auto* started = std::get_if<event::PageStarted>(&event)) {
        showPage(started->at);
    } else if (const auto* writing = std::get_if<event::PageWriting>(&event)) {
        showPage(writing->at);
    } else if (const auto* ended = std::get_if<event::Ended>(&event)) {
        downloadEnded(*ended);
    }
}

void Station::showPage(const PageInProgress& at) {
    if (state() == SlotState::Downloading) {
        report_.progress(name_, at.memory, pageStatus(at.memory), progressOf(at).bar);
    }
}

void Station::downloadEnded(const event::Ended& ended) {
    switch (ended.end) {
        case DownloadEnd::Programmed:
            // Every page was acknowledged and the finish frames have left; they need no answer.
            showPage(ended.at);  // all pages: the bar full
            end(DownloadEnd::Programmed, {});
            break;
        case DownloadEnd::GaveUp:
            end(DownloadEnd::GaveUp, gaveUpMessage(ended.at, options_.maxRetries));
            break;
        case DownloadEnd::Lost:
            end(DownloadEnd::Lost, lostMessage(ended.lost));
            break;
        case DownloadEnd::None:
        case DownloadEnd::Interrupted:
            break;
    }
}

}  // namespace qx::cli
