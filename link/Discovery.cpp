#include "link/Discovery.h"

#include <exception>

#include "link/Frames.h"

namespace qx {

Discovery::Discovery(ProbePort& port, DiscoveryView& view, PortLister lister, DevicePath devicePath)
    : port_(port), view_(view), lister_(std::move(lister)), devicePath_(std::move(devicePath)) {}

void Discovery::startPass() {
    try {
        ports_ = lister_ ? lister_() : std::vector<std::string>{};
    } catch (const std::exception&) {
        ports_.clear();  // a list that cannot be read is an empty one; the next pass reads again
    }
    portIndex_ = -1;
    deviceFound_ = false;
    finished_ = false;
    foundPort_.clear();
    view_.startProbeTimer();
    decoder_.clearEscape();
}

void Discovery::probeStep() {
    if (finished_) {
        return;
    }
    if (deviceFound_) {
        sendBoot();
        return;
    }
    nextPort();
}

void Discovery::received(ByteView received) {
    if (portIndex_ < 0 || portIndex_ >= static_cast<int>(ports_.size())) {
        return;  // the pass's rest: the last port's answer came after its interval
    }
    for (const std::uint8_t byte : received) {
        if (finished_) {
            return;  // after the 'Z' the line belongs to the boot loader
        }
        if (!decoder_.feed(byte)) {
            continue;
        }
        if (decoder_.lineIs(kIdentification)) {
            deviceFound_ = true;  // the 'Z' goes out on the next tick
        }
    }
}

void Discovery::nextPort() {
    if (++portIndex_ < static_cast<int>(ports_.size())) {
        probe(ports_[static_cast<std::size_t>(portIndex_)]);
        return;
    }
    startPass();
}

void Discovery::probe(const std::string& name) {
    view_.showPortName(name);
    // What the last port left half-sent (a line, an escape) must not join this port's reply.
    decoder_.reset();
    try {
        if (port_.isOpen()) {
            port_.close();
        }
        port_.setDeviceName(devicePath_ ? devicePath_(name) : name);
        port_.open();
        port_.purge(Direction::Both);
        port_.write(std::span(&kProbeByte, 1));
    } catch (const std::exception&) {
        // A busy, vanished or unsuitable port is simply skipped (on the next tick).
    }
}

void Discovery::sendBoot() {
    port_.write(std::span(&kBootByte, 1));
    view_.stopProbeTimer();
    finished_ = true;
    foundPort_ = ports_.at(static_cast<std::size_t>(portIndex_));
    view_.instrumentFound();
}

}  // namespace qx
