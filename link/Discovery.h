#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/Bytes.h"
#include "link/ProbePort.h"
#include "link/ReplyDecoder.h"
#include "link/SlotMachine.h"

namespace qx {

// A port's time to answer the probe, and the desktop program's step between ports: the interval
// of the owner's probe timer. The same window as a slot's: one pace for every search.
inline constexpr int kProbeIntervalMs = kWindowMs;

// What the search shows and the timer it runs on (the owner's probe timer, kProbeIntervalMs).
class DiscoveryView {
  public:
    virtual ~DiscoveryView() = default;
    virtual void showPortName(const std::string& name) = 0;  // port being probed, then found
    // (Re)starts the timer: its next tick is one interval from now.
    virtual void startProbeTimer() = 0;
    virtual void stopProbeTimer() = 0;
    virtual void instrumentFound() = 0;  // the 'Z' went out; the port stays open
};

// Where the port names come from; the system list in the program, a fixed one in tests.
using PortLister = std::function<std::vector<std::string>()>;
// Turns a listed name into the path to open (the platform's own; identity off Windows).
using DevicePath = std::function<std::string(const std::string& name)>;

// Finds the instrument (the desktop program's search): each port in turn is opened, sent 'N'
// and given one probe interval to answer "IWRX"; the list is read afresh before every pass.
// One step on every tick of the owner's timer, which runs through the pass: a port a tick
// (one that cannot be opened spends its tick too), 'Z' on the tick after the answer, a new pass
// on the tick after the last port. Every listed port is probed once a pass.
class Discovery {
  public:
    Discovery(ProbePort& port, DiscoveryView& view, PortLister lister, DevicePath devicePath = {});

    void startPass();                  // build the port list afresh and start a pass
    void probeStep();                  // a tick of the probe timer
    void received(ByteView received);  // bytes that arrived on the port

    const std::vector<std::string>& Ports() const { return ports_; }
    bool DeviceFound() const { return deviceFound_; }
    // True from the step that sent 'Z' until the next startPass.
    bool finished() const { return finished_; }
    // The name of the port the instrument answered on (valid once finished()).
    const std::string& foundPort() const { return foundPort_; }

  private:
    void nextPort();
    void probe(const std::string& name);
    void sendBoot();

    ProbePort& port_;
    DiscoveryView& view_;
    PortLister lister_;
    DevicePath devicePath_;
    std::vector<std::string> ports_;
    int portIndex_ = -1;
    bool deviceFound_ = false;
    bool finished_ = false;
    std::string foundPort_;
    ReplyDecoder decoder_;
};

}  // namespace qx
