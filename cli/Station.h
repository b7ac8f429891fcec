#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "cli/Options.h"
#include "cli/Report.h"
#include "download/DownloadMachine.h"
#include "link/Discovery.h"
#include "serial/DownloadDriver.h"
#include "serial/SerialPort.h"

namespace qx::cli {

class Station;

// What a run hears from its stations.
class StationOwner {
  public:
    virtual ~StationOwner() = default;
    // Every open in the search: failure null when it succeeded.
    virtual void opened(Station& station, const SerialError* failure) {
        (void)station;
        (void)failure;
    }
    // OnePass: the pass is over for this station (answered, failed to open, let its window
    // pass). Sequential: after every step of the search.
    virtual void settled(Station& station) = 0;
    virtual void found(Station& station) = 0;
    // The port went away while the unit waited for its download; `why` says so in words. The
    // owner ends the station or starts it afresh.
    virtual void lostWhileWaiting(Station& station, const std::string& why) = 0;
    virtual void ended(Station& station) = 0;  // result() holds how
};

// One instrument's place: a port, its search, its download driver, its trace and its result.
// The single-instrument run has one that searches the whole list in turn (Sequential); the
// production line one per port, each probed once a pass (OnePass).
class Station : public QObject, private DiscoveryView, private DownloadView {
  public:
    enum class Search { Sequential, OnePass };
    enum class State {
        Idle,         // not being probed
        Probing,      // in a pass: opened (or opening), its window running
        Found,        // answered and sent 'Z': waits in its boot loader for its download
        Downloading,  // the driver has it
        Ended,        // result() says how
    };

    // images: the run's loaded images, sent to every unit. names: Sequential, the ports to
    // search, read before each pass; OnePass probes name() alone. The options are the run's.
    Station(const Options& options, Report& report, StationOwner& owner,
            const DownloadMachine& images, Search search, PortLister names = {});
    ~Station() override;

    // The name the run knows it by (OnePass), or the port it was found on (Sequential).
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    State state() const { return state_; }
    const StationResult& result() const { return result_; }
    bool opened() const { return opened_; }  // in the pass just probed
    const SerialError* openFailure() const { return openFailure_.get(); }
    bool present() const { return present_; }  // presence check: still answers
    bool everAnswered() const { return everAnswered_; }
    const DownloadMachine& machine() const { return driver_->machine(); }
    SerialPort& port() { return port_; }

    // Back to Idle with a fresh machine and driver: the next unit starts from nothing.
    void reset();
    // Into the pass (Probing, nothing opened yet). Every station of a pass is made ready before
    // any is probed, so that none settles a pass that is still being started.
    void readyForPass();
    // Probes: OnePass one 'N' to its one port; Sequential the whole list, pass after pass.
    void probe();
    // A pass that only asks whether the last unit is still there: its answer sends no 'Z'.
    void checkPresence();
    // The search is over without this station: lets go of the port (a station that found its
    // unit keeps it).
    void release();

    // Calls `then` once the boot byte has left: the settle the boot loader needs.
    void whenReady(std::function<void()> then);
    // Starts the download of the run's images. Throws std::invalid_argument when an image has
    // no pages.
    void startDownload();
    // Ends wherever it is: a unit found but not yet programmed ends with this outcome.
    void stop(Outcome outcome, const std::string& why);
    // Ends a found or downloading unit now (the owner's answer to lostWhileWaiting).
    void end(Outcome outcome, const std::string& why, bool byRun = false);

  private:
    class ObservedPort;

    void settle();
    void windowPassed();
    void attachProbeReceiver();

    // DiscoveryView
    void showPortName(const std::string& name) override;
    void startProbeTimer() override;
    void stopProbeTimer() override;
    void instrumentFound() override;

    // DownloadView
    void showStatus(const std::string& text) override { status_ = text; }
    void showProgress(double percent, int bar) override;
    void reportUnexpected(const std::string& message) override;
    void writing(ByteView bytes) override;
    void replyLine(const Bytes& line, std::uint64_t length) override;
    void finished() override;
    void gaveUp() override;

    void newDriver();
    void onDriverLost(const QString& device, const QString& what);
    void onPortLost(const QString& what);

    const Options& options_;
    Report& report_;
    StationOwner& owner_;
    const DownloadMachine& images_;
    Search search_;
    PortLister names_;
    std::string name_;
    SerialPort port_;
    std::unique_ptr<ObservedPort> probePort_;
    std::unique_ptr<Discovery> discovery_;
    std::unique_ptr<DownloadDriver> driver_;
    QTimer window_;  // the probe's 200 ms to answer
    ReplyDecoder traceDecoder_;
    State state_ = State::Idle;
    bool inProbe_ = false;
    bool opened_ = false;
    bool presence_ = false;
    bool present_ = false;
    bool everAnswered_ = false;
    std::unique_ptr<SerialError> openFailure_;
    std::string status_;
    QElapsedTimer clock_;
    StationResult result_;
};

}  // namespace qx::cli
