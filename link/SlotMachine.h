#pragma once

#include <cstdint>
#include <string>

#include "link/Bytes.h"
#include "link/ReplyDecoder.h"

namespace qx {

// A slot's window: the time a probe has to be answered, and the pace of every slot. No port is
// probed twice in one window, whatever it answers.
inline constexpr int kWindowMs = 200;
// A unit that was programmed (or failed) has gone only once it has been missing for this many
// windows in a row: a connector that flaps, or an application that takes a moment to start,
// is still the same unit.
inline constexpr int kGoneAfterWindows = 3;

// What the port behind a slot did when it was opened.
struct SlotOpen {
    bool ok = false;
    // The device the open port is (off Windows its device number, read from the open descriptor;
    // on Windows its name as listed): never from a later look-up of the name.
    std::string identity;
    // Another slot holds a unit on this very device (one device under two names): this slot
    // must not write to it.
    bool heldElsewhere = false;
};

// What a slot does to its port and tells its owner. The command line's station implements it.
class SlotLine {
  public:
    virtual ~SlotLine() = default;
    // Opens the port; one still open from the window before may be kept, as long as its name
    // still leads to the device it opened.
    virtual SlotOpen openPort() = 0;
    // Empties both queues, then writes the probe byte. False when the port did not take it.
    virtual bool sendProbe() = 0;
    virtual bool sendBoot() = 0;  // the boot byte; false when the port did not take it
    virtual void closePort() = 0;
    // A new unit answered and has its boot byte: it waits in its boot loader, port open.
    virtual void unitFound() = 0;
    // The last unit has gone: the slot is ready for the next one.
    virtual void unitGone() = 0;
};

enum class SlotState : std::uint8_t {
    Idle,         // no unit yet; each window probes for one
    Probing,      // a search window is under way
    Found,        // a unit answered and has its boot byte; waits for its download
    Downloading,  // the download has the port
    Programmed,   // programmed and still attached: each window only asks whether it is there
    Failed,       // not programmed and still attached: the same
    Gone,         // the last unit has gone: each window probes for the next, as Idle
};

// The life of one port at a station, in windows of kWindowMs: when to probe, when to send the
// boot byte, when a unit is new and when it has gone. Events: windowStarted(), the bytes
// received, windowMiddle(), windowEnded(), and the download's start and end; time is the windows,
// nothing else. Every transition is in one table, kRows in SlotMachine.cpp. No I/O of its own, no
// clock.
class SlotMachine {
  public:
    explicit SlotMachine(SlotLine& line);

    // The owner's window clock. Every window starts and ends; the owner may let a slot sit out
    // a window (the single-instrument run probes its ports in turn) by not starting it.
    void windowStarted();
    // Half a window in: an attached unit whose port did not open at the start is tried again.
    void windowMiddle();
    void received(ByteView bytes);
    void windowEnded();

    void downloadStarted();               // Found: the download has the port now
    void downloadEnded(bool programmed);  // Downloading: how it went
    void lost();                          // Found: its port went away before the download
    void release();                       // the run is done with it: closed, back to searching

    SlotState state() const { return state_; }
    // In a window, the port opened and the probe went out: an answer may still come.
    bool probeOut() const { return listening_; }
    // In a window, its open failed and windowMiddle() would try it again: the owner's clock need
    // wake at the middle only for a slot that asks.
    bool wantsMiddle() const;
    // The open port's device, from the last window that opened it; the unit's while it has one.
    const std::string& identity() const { return identity_; }
    int windowsMissing() const { return missing_; }
    int units() const { return units_; }  // units found on this slot so far

    // What kRows says a state does; for the table's own checks.
    struct Row;

  private:
    const Row& row() const;
    void probe(bool forUnit);
    void answered();
    void otherLine();
    void close();
    void rest();

    SlotLine& line_;
    ReplyDecoder decoder_;
    SlotState state_ = SlotState::Idle;
    bool inWindow_ = false;
    bool listening_ = false;   // a probe is out and its answer counts
    bool present_ = false;     // this window, the last unit answered
    bool openFailed_ = false;  // this window's open failed, and has not been tried again
    bool portOpen_ = false;
    int missing_ = 0;
    int units_ = 0;
    std::string identity_;
};

}  // namespace qx
