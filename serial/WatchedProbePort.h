#pragma once

#include <functional>
#include <string>
#include <utility>

#include "link/ProbePort.h"
#include "serial/SerialPort.h"

namespace qx {

// The port the search probes, with the outcome of every open told to onOpen: null when it
// opened, the error when it did not. Everything else goes to the port unchanged, so the
// search still skips a port that fails, silently; the owner decides what is worth saying.
//
// Held open (ports the user named): a close between probes keeps the port open, and the next
// open of the same name uses it again while the name still leads to the device it opened, with
// no new open, lock file or line set-up. It closes for real when another name is opened, the name
// leads elsewhere or nowhere, or the line is lost (a write refused, a hang-up: the port closes
// itself then).
class WatchedProbePort : public ProbePort {
  public:
    using OnOpen = std::function<void(const SerialError* failure)>;
    WatchedProbePort(SerialPort& port, OnOpen onOpen) : port_(port), onOpen_(std::move(onOpen)) {}

    void setHoldOpen(bool hold) { hold_ = hold; }

    void setDeviceName(const std::string& device) override { device_ = device; }
    void open() override;
    bool isOpen() const override { return port_.isOpen(); }
    void close() override;
    void purge(Direction direction) override { port_.purge(direction); }
    void write(ByteView bytes) override;

  private:
    void told(const SerialError* failure) const;

    SerialPort& port_;
    OnOpen onOpen_;
    std::string device_;
    bool hold_ = false;
    bool kept_ = false;  // closed for the search, still open for the next probe
};

}  // namespace qx
