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
class WatchedProbePort : public ProbePort {
  public:
    using OnOpen = std::function<void(const SerialError* failure)>;
    WatchedProbePort(SerialPort& port, OnOpen onOpen) : port_(port), onOpen_(std::move(onOpen)) {}

    void setDeviceName(const std::string& device) override { port_.setDeviceName(device); }
    void open() override;
    bool isOpen() const override { return port_.isOpen(); }
    void close() override { port_.close(); }
    void purge(Direction direction) override { port_.purge(direction); }
    void write(ByteView bytes) override { port_.write(bytes); }

  private:
    SerialPort& port_;
    OnOpen onOpen_;
};

}  // namespace qx
