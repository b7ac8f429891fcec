#pragma once

#include <functional>
#include <string>

#include "link/ProbePort.h"
#include "serial/SerialPort.h"

namespace qx {

// Whether the system refused to open a port because this user may not open it (on Linux: not
// in the group that owns the serial devices). A port that is busy, missing or locked by
// another program is not that: joining a group would not help.
bool refusedForPermission(const SerialError& error);

// What to do about it, as a sentence: on Linux, join the dialout group; empty where we know
// of nothing to say.
std::string permissionHint();

// The port the search probes, with the outcome of every open told to onOpen: null when it
// opened, the error when it did not. Everything else goes to the port unchanged, so the
// search still skips a port that fails, silently.
class WatchedProbePort : public ProbePort {
  public:
    using OnOpen = std::function<void(const SerialError* failure)>;
    WatchedProbePort(SerialPort& port, OnOpen onOpen) : port_(port), onOpen_(std::move(onOpen)) {}

    void setDeviceName(const std::string& device) override { port_.setDeviceName(device); }
    void open() override;
    bool isOpen() const override { return port_.isOpen(); }
    void close() override { port_.close(); }
    void purge() override { port_.purge(); }
    void write(ByteView bytes) override { port_.write(bytes); }

  private:
    SerialPort& port_;
    OnOpen onOpen_;
};

}  // namespace qx
