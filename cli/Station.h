#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "cli/Options.h"
#include "cli/Report.h"
#include "download/DownloadMachine.h"
#include "download/Firmware.h"
#include "link/SlotMachine.h"
#include "serial/DownloadDriver.h"
#include "serial/SerialPort.h"

namespace qx::cli {

class Station;

// What a run hears from its stations.
class StationOwner {
  public:
    virtual ~StationOwner() = default;
    // Every open of the search: failure null when it succeeded.
    virtual void opened(Station& station, const SerialError* failure) = 0;
    // Whether another station holds a unit on this device (one device under two names).
    virtual bool heldElsewhere(const Station& station, const std::string& identity) const = 0;
    virtual void found(Station& station) = 0;
    virtual void gone(Station& station) = 0;  // its last unit has gone
    // The port went away while the unit waited for its download; `why` says so in words. The
    // owner ends the station's unit or lets it search afresh (lose()).
    virtual void lostWhileWaiting(Station& station, const std::string& why) = 0;
    virtual void ended(Station& station) = 0;  // result() holds how
};

// One port of a run: its slot (link/SlotMachine.h decides when it probes and when a unit is new
// or gone), its serial port, its download driver, its trace and the result of its unit. The run
// delivers the windows; the station does what the slot asks on the real port.
class Station : public QObject, private SlotLine, private DownloadView {
  public:
    // firmware: the run's, sent to every unit. The options are the run's.
    Station(std::string name, const Options& options, Report& report, StationOwner& owner,
            const Firmware& firmware);
    ~Station() override;

    const std::string& name() const { return name_; }
    SlotState state() const { return slot_.state(); }
    const SlotMachine& slot() const { return slot_; }
    const StationResult& result() const { return result_; }
    // In the window under way: opened, and the probe went out (an answer may still come).
    bool probeOut() const { return slot_.probeOut(); }
    bool everAnswered() const { return slot_.units() > 0; }
    const DownloadMachine& machine() const { return driver_->machine(); }
    // A unit found on it that has not gone: waiting, downloading, or attached after its download.
    bool holdsUnit() const {
        return busy() || state() == SlotState::Programmed || state() == SlotState::Failed;
    }
    // Found or downloading: a unit on it that has no result yet.
    bool busy() const { return state() == SlotState::Found || state() == SlotState::Downloading; }

    // The run's window clock, handed to the slot.
    void windowStarted() { slot_.windowStarted(); }
    void windowMiddle() { slot_.windowMiddle(); }
    void windowEnded() { slot_.windowEnded(); }

    // Calls `then` once the boot byte has left: the settle the boot loader needs.
    void whenReady(std::function<void()> then);
    // Starts the download of the run's firmware. Throws std::invalid_argument when an image has
    // no pages.
    void startDownload();
    // Ends a found or downloading unit now: nothing more is sent to it. byRun: the run says why
    // once for all.
    void end(DownloadEnd outcome, const std::string& why, bool byRun = false);
    // The unit that waited went away and does not count: the slot searches afresh.
    void lose();
    // The run is done with the port: closed; a unit found and not begun is let go.
    void release();

  private:
    // SlotLine
    SlotOpen openPort() override;
    bool sendProbe() override;
    bool sendBoot() override;
    void closePort() override;
    void unitFound() override;
    void unitGone() override;

    // DownloadView
    void on(const DownloadEvent& event) override;
    void showPage(const PageInProgress& at);
    void downloadEnded(const event::Ended& ended);

    bool writeProbeByte(std::uint8_t byte);
    void closeNow();
    void newDriver();
    void onPortLost(const QString& what);
    std::string lostMessage(const std::string& what) const;

    std::string name_;
    const Options& options_;
    Report& report_;
    StationOwner& owner_;
    const Firmware& firmware_;
    SerialPort port_;
    const bool holdOpen_;  // a named port: kept open between windows while its device is there
    SlotMachine slot_{static_cast<SlotLine&>(*this)};
    std::unique_ptr<DownloadDriver> driver_;
    ReplyDecoder traceDecoder_;
    QElapsedTimer clock_;
    StationResult result_;
};

}  // namespace qx::cli
