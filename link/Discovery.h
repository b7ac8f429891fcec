#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/Bytes.h"
#include "link/ReplyDecoder.h"

namespace qx {

// The little a probe needs of a serial port. SerialPort implements it; open() throws on failure.
class ProbePort {
  public:
    virtual ~ProbePort() = default;
    virtual void setDeviceName(const std::string& device) = 0;
    virtual void open() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual void purge() = 0;  // input and output
    virtual void write(ByteView bytes) = 0;
};

// What the search shows and the timer it runs on (the owner's 200 ms probe timer).
class DiscoveryView {
  public:
    virtual ~DiscoveryView() = default;
    virtual void showPortName(const std::string& name) = 0;  // port being probed, then found
    virtual void startProbeTimer() = 0;
    virtual void stopProbeTimer() = 0;
    virtual void instrumentFound() = 0;  // the 'Z' went out; the port stays open
};

// Where the port names come from; the system list in the program, a fixed one in tests.
using PortLister = std::function<std::vector<std::string>()>;
// Turns a listed name into the path to open (the platform's own; identity off Windows).
using DevicePath = std::function<std::string(const std::string& name)>;

// Finds the instrument: each port in turn is opened, sent 'N' and given one probe tick to
// answer "IWRX"; the list is read afresh before every pass.
class Discovery {
  public:
    Discovery(ProbePort& port, DiscoveryView& view, PortLister lister, DevicePath devicePath = {});

    void FormCreate();                      // build the port list afresh and start a pass
    void Timer1Find();                      // one probe step, on every tick of the probe timer
    void ComPortRxChar(ByteView received);  // bytes that arrived on the port

    const std::vector<std::string>& Ports() const { return ports_; }
    int PortIndex() const { return portIndex_; }
    bool DeviceFound() const { return deviceFound_; }
    // True from the tick that sent 'Z' until the next FormCreate.
    bool Finished() const { return finished_; }
    // The name of the port the instrument answered on (valid once Finished()).
    const std::string& FoundPort() const { return foundPort_; }

  private:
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
