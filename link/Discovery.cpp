#include "link/Discovery.h"

#include <exception>

#include "link/Frames.h"

namespace qx {

namespace {
const Bytes kIdentification{'I', 'W', 'R', 'X'};
}

Discovery::Discovery(ProbePort& port, DiscoveryView& view, PortLister lister, DevicePath devicePath)
    : port_(port), view_(view), lister_(std::move(lister)), devicePath_(std::move(devicePath)) {}

void Discovery::FormCreate() {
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

void Discovery::Timer1Find() {
    if (finished_) {
        return;
    }
    if (deviceFound_) {
        port_.write(std::span(&kBootByte, 1));
        view_.stopProbeTimer();
        finished_ = true;
        foundPort_ = ports_.at(static_cast<std::size_t>(portIndex_));
        view_.instrumentFound();
        return;
    }
    ++portIndex_;
    if (portIndex_ < static_cast<int>(ports_.size())) {
        const std::string& name = ports_[static_cast<std::size_t>(portIndex_)];
        view_.showPortName(name);
        // What the last port left half-sent (a line, an escape) must not join this port's reply.
        decoder_.reset();
        try {
            if (port_.isOpen()) {
                port_.close();
            }
            port_.setDeviceName(devicePath_ ? devicePath_(name) : name);
            port_.open();
            port_.purge();
            port_.write(std::span(&kProbeByte, 1));
        } catch (const std::exception&) {
            // A busy, vanished or unsuitable port is simply skipped.
        }
    } else {
        FormCreate();
    }
}

void Discovery::ComPortRxChar(ByteView received) {
    for (const std::uint8_t byte : received) {
        if (decoder_.feed(byte) && decoder_.lineIs(kIdentification)) {
            deviceFound_ = true;
        }
    }
}

}  // namespace qx
