/*
 * Opens a SerialPort through a close that may be held: while hold_ is set and the port is open,
 * close() leaves it open and marks it kept. The next open() reuses it only if it still has the
 * same name and that name still leads to the open device. Every open outcome goes to onOpen_
 * through told(), a failure with its SerialError before it is rethrown.
 */
#include "serial/WatchedProbePort.h"

namespace qx {

void WatchedProbePort::open() {
    // Cleared whatever happens, so a failed or fresh open never counts as kept later.
    const bool kept = std::exchange(kept_, false);
    if (kept && port_.isOpen() && port_.deviceName() == device_ && port_.leadsHere(device_)) {
        told(nullptr);
        return;
    }
    // A kept port that no longer matches may still be open on the old device, so it is closed
    // before the name changes.
    port_.close();
    port_.setDeviceName(device_);
    try {
        port_.open();
    } catch (const SerialError& e) {
        told(&e);
        throw;
    }
    told(nullptr);
}

void WatchedProbePort::close() {
    if (hold_ && port_.isOpen()) {
        kept_ = true;
        return;
    }
    kept_ = false;
    port_.close();
}

void WatchedProbePort::write(ByteView bytes) {
    port_.write(bytes);  // a write that fails loses the port, which then closes for real
}

void WatchedProbePort::told(const SerialError* failure) const {
    if (onOpen_) {
        onOpen_(failure);
    }
}

}  // namespace qx
