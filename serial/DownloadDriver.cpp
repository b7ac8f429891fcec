#include "serial/DownloadDriver.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "serial/Guarded.h"
#include "serial/SerialPort.h"

namespace qx {

namespace {

// Waiting for output to leave checks this often: a frame takes under a millisecond on the line.
constexpr int kSentPollMs = 1;

void setUpTimer(QTimer& timer, int intervalMs) {
    timer.setInterval(intervalMs);
    timer.setTimerType(Qt::PreciseTimer);
}

}  // namespace

const QString DownloadDriver::kFinishNotSent =
    QStringLiteral("the finish frame did not leave the port (the line stopped taking data)");

DownloadDriver::DownloadDriver(DownloadView& view, QObject* parent)
    : QObject(parent),
      view_(view),
      machine_(static_cast<DownloadLine&>(*this), static_cast<DownloadView&>(*this)),
      stepTimer_(this),
      replyTimer_(this),
      sentPoll_(this),
      sentLimit_(this) {
    setUpTimer(stepTimer_, kStepMs);
    setUpTimer(replyTimer_, kReplyTimeoutMs);
    setUpTimer(sentPoll_, kSentPollMs);
    setUpTimer(sentLimit_, kSendLimitMs);
    sentLimit_.setSingleShot(true);
    sentLimit_.setObjectName(QStringLiteral("sendLimit"));
    // A silent or refusing instrument ends the download in both programs alike.
    machine_.setMaxRestarts(DownloadMachine::kMaxRestartsInRow);
    connect(&stepTimer_, &QTimer::timeout, this, [this] { guarded([this] { stepTick(); }); });
    connect(&replyTimer_, &QTimer::timeout, this, [this] { guarded([this] { replyTimeout(); }); });
    connect(&sentPoll_, &QTimer::timeout, this, [this] { guarded([this] { checkSent(false); }); });
    connect(&sentLimit_, &QTimer::timeout, this, [this] { guarded([this] { checkSent(true); }); });
}

DownloadDriver::~DownloadDriver() {
    release();
}

void DownloadDriver::start(SerialPort& port, const Firmware& firmware, bool sendBoot) {
    stop(Pending::Discard);
    machine_.reset();
    port_ = &port;
    port.setReceiveHandler([this](SerialPort& sender, int) { received(sender); });
    // Stale input goes; output only where some still waits. Bytes that have left (the boot
    // byte) stay sent: on a pseudo-terminal a flush would take back what the far end has not
    // read yet.
    port.purge(port.outputSent() ? Direction::Input : Direction::Both);
    try {
        machine_.begin(firmware, sendBoot);
    } catch (const std::invalid_argument&) {
        release();
        throw;
    }
    lostConnection_ = connect(&port, &SerialPort::portLost, this,
                              [this](const QString& what) { guarded([&] { portLost(what); }); });
}

void DownloadDriver::stop(Pending pending) {
    if (port_ != nullptr && pending == Pending::Discard) {
        port_->clearReceiveHandler();
        // Finish frames still on their way stay: the instrument may be waiting for them.
        port_->purge(machine_.finishWritten() || machine_.end() == DownloadEnd::Programmed
                         ? Direction::Input
                         : Direction::Both);
    }
    endToTell_.reset();  // the end of a download stopped is not told
    release();
    stepTimer_.stop();
    replyTimer_.stop();
    machine_.abandon();  // whatever state it reached; nothing more is sent
}

void DownloadDriver::whenSent(SerialPort& port, std::function<void()> then) {
    whenDrained(port, [then = std::move(then)](bool) { then(); });
}

void DownloadDriver::whenDrained(SerialPort& port, std::function<void(bool sent)> then) {
    sentPort_ = &port;
    sentThen_ = std::move(then);
    sentLimit_.start();
    sentPoll_.start(0);  // from the event loop, even when nothing waits
}

void DownloadDriver::checkSent(bool limitPassed) {
    if (sentPort_ == nullptr) {
        sentPoll_.stop();
        sentLimit_.stop();
        return;
    }
    const SerialPort::Output output = sentPort_->drainOutput();
    if (output == SerialPort::Output::Waiting && !limitPassed) {
        sentPoll_.setInterval(kSentPollMs);
        return;
    }
    sentPoll_.stop();
    sentLimit_.stop();
    sentPort_ = nullptr;
    const std::function<void(bool)> then = std::move(sentThen_);
    sentThen_ = nullptr;
    then(output == SerialPort::Output::Sent);
}

void DownloadDriver::endOnceSent(bool sent) {
    if (sent) {
        machine_.endOnceWritten();
        return;
    }
    if (port_ == nullptr || !machine_.finishWritten()) {
        return;
    }
    const QString device = QString::fromStdString(port_->deviceName());
    port_->purge(Direction::Output);  // nothing more goes out after the end, not even these
    machine_.finishNotSent(kFinishNotSent.toStdString());
    release();
    tellLost(device, kFinishNotSent);
}

// --- Events ------------------------------------------------------------------------------------

void DownloadDriver::stepTick() {
    if (machine_.finishWritten() && port_ != nullptr &&
        port_->drainOutput() != SerialPort::Output::Sent) {
        stepTimer_.stop();  // the dialog's end, once the last finish frame has left
        whenDrained(*port_, [this](bool sent) { endOnceSent(sent); });
        return;
    }
    machine_.tick();
    if (endWhenSent_ && machine_.finishWritten() && port_ != nullptr) {
        stepTimer_.stop();  // the end comes when the frames have left, not on a tick
        whenDrained(*port_, [this](bool sent) { endOnceSent(sent); });
    }
}

void DownloadDriver::replyTimeout() {
    machine_.replyTimeout();
}

void DownloadDriver::received(SerialPort& port) {
    const Bytes bytes = port.readAll();  // what waits may have grown since the notification
    guarded([&] { machine_.received(bytes); });
}

void DownloadDriver::portLost(const QString& what) {
    const QString device =
        port_ != nullptr ? QString::fromStdString(port_->deviceName()) : QString();
    machine_.portLost(what.toStdString());
    release();
    tellLost(device, what);
}

void DownloadDriver::tellLost(const QString& device, const QString& what) {
    lostToTell_ = Lost{device, what};
    tellLater();
}

// The end and the loss go out together from the event loop, the end first, once nothing of the
// machine or the driver is under way.
void DownloadDriver::tellLater() {
    if (!tellPosted_) {
        tellPosted_ = true;
        QTimer::singleShot(0, this, [this] { tellQueued(); });
    }
}

void DownloadDriver::tellQueued() {
    tellPosted_ = false;
    const std::optional<event::Ended> ended = std::exchange(endToTell_, std::nullopt);
    const std::optional<Lost> lost = std::exchange(lostToTell_, std::nullopt);
    if (ended) {
        guarded([&] { view_.on(*ended); });
    }
    if (lost) {
        emit connectionLost(lost->device, lost->what);
    }
}

void DownloadDriver::release() {
    if (lostConnection_) {
        disconnect(lostConnection_);
        lostConnection_ = {};
    }
    if (port_ != nullptr) {
        port_->clearReceiveHandler();
        port_ = nullptr;
    }
    sentPoll_.stop();
    sentLimit_.stop();
    sentPort_ = nullptr;
    sentThen_ = nullptr;
}

// --- DownloadLine ------------------------------------------------------------------------------

bool DownloadDriver::writeBytes(ByteView bytes) {
    if (port_ == nullptr) {
        throw std::logic_error("The download has no port to write to");
    }
    port_->write(bytes);
    return port_->isOpen();  // false once the port has found the device gone
}

void DownloadDriver::startStepTimer() {
    stepTimer_.start();
}

void DownloadDriver::stopStepTimer() {
    stepTimer_.stop();
}

void DownloadDriver::restartReplyTimer() {
    replyTimer_.start();  // a running timer starts over: a full 200 ms from now
}

void DownloadDriver::stopReplyTimer() {
    replyTimer_.stop();
}

void DownloadDriver::detachReceiver() {
    if (port_ != nullptr) {
        port_->clearReceiveHandler();
    }
}

// --- DownloadView ------------------------------------------------------------------------------

void DownloadDriver::on(const DownloadEvent& event) {
    const auto* ended = std::get_if<event::Ended>(&event);
    if (ended == nullptr) {
        view_.on(event);
        return;
    }
    endToTell_ = *ended;
    tellLater();
}

}  // namespace qx
