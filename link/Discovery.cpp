#include "link/Discovery.h"

#include <exception>

#include "link/Frames.h"

namespace qx {

namespace {
const Bytes kIdentification{'I', 'W', 'R', 'X'};
}

Discovery::Discovery(ProbePort& port, DiscoveryView& view, PortLister lister, DevicePath devicePath,
                     ProbePace pace)
    : port_(port),
      view_(view),
      lister_(std::move(lister)),
      devicePath_(std::move(devicePath)),
      pace_(pace) {}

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
    if (pace_ == ProbePace::Settled) {
        nextPort(false);
    }
}

void Discovery::probeStep() {
    if (finished_) {
        return;
    }
    if (deviceFound_) {
        sendBoot();
        return;
    }
    nextPort(true);
}

void Discovery::received(ByteView received) {
    for (const std::uint8_t byte : received) {
        if (finished_) {
            return;  // after the 'Z' the line belongs to the boot loader
        }
        if (!decoder_.feed(byte)) {
            continue;
        }
        if (decoder_.lineIs(kIdentification)) {
            deviceFound_ = true;
            if (pace_ == ProbePace::Settled) {
                sendBoot();
            }
        } else if (pace_ == ProbePace::Settled && !deviceFound_) {
            // Some other device: it has had its say. What is left of these bytes came from it.
            nextPort(false);
            return;
        }
    }
}

void Discovery::nextPort(bool onTick) {
    while (++portIndex_ < static_cast<int>(ports_.size())) {
        if (probe(ports_[static_cast<std::size_t>(portIndex_)]) || pace_ == ProbePace::Ticks) {
            return;
        }
        // Settled: a port that cannot be opened has nothing to wait for.
    }
    if (pace_ == ProbePace::Ticks || onTick) {
        startPass();
    } else {
        // The pass ended without a wait (every port failed at once or answered wrongly): the
        // next begins at the next tick, so that such a list is not read and probed in a loop.
        view_.startProbeTimer();
    }
}

// Returns false when the port could not be opened (or take the probe).
bool Discovery::probe(const std::string& name) {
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
        return false;  // a busy, vanished or unsuitable port is simply skipped
    }
    if (pace_ == ProbePace::Settled) {
        view_.startProbeTimer();  // this port's window
    }
    return true;
}

void Discovery::sendBoot() {
    port_.write(std::span(&kBootByte, 1));
    view_.stopProbeTimer();
    finished_ = true;
    foundPort_ = ports_.at(static_cast<std::size_t>(portIndex_));
    view_.instrumentFound();
}

}  // namespace qx
