#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/Bytes.h"
#include "link/ProbePort.h"
#include "link/ReplyDecoder.h"

namespace qx {

// A port's time to answer the probe, and the desktop program's step between ports: the interval
// of the owner's probe timer.
inline constexpr int kProbeIntervalMs = 200;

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

// How the search moves from one port to the next.
enum class ProbePace {
    // One step on every tick of a timer that runs through the pass: a port a tick, 'Z' on the
    // tick after the answer, a new pass on the tick after the last port (the desktop program).
    Ticks,
    // Each step as soon as the port before is settled: the first port when the pass starts,
    // 'Z' as soon as "IWRX" is decoded, the next port as soon as one answered something else,
    // could not be opened, or let its window pass (the timer, restarted for every port).
    Settled,
};

// Finds the instrument: each port in turn is opened, sent 'N' and given one probe interval to
// answer "IWRX"; the list is read afresh before every pass. Either pace sends every listed
// port exactly one probe a pass.
class Discovery {
  public:
    Discovery(ProbePort& port, DiscoveryView& view, PortLister lister, DevicePath devicePath = {},
              ProbePace pace = ProbePace::Ticks);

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
    void nextPort(bool onTick);
    bool probe(const std::string& name);
    void sendBoot();

    ProbePort& port_;
    DiscoveryView& view_;
    PortLister lister_;
    DevicePath devicePath_;
    ProbePace pace_;
    std::vector<std::string> ports_;
    int portIndex_ = -1;
    bool deviceFound_ = false;
    bool finished_ = false;
    std::string foundPort_;
    ReplyDecoder decoder_;
};

}  // namespace qx
