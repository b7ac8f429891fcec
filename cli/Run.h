#pragma once

#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Messages.h"
#include "cli/Options.h"
#include "cli/PortIdentity.h"
#include "cli/Report.h"
#include "cli/ResetPrompt.h"
#include "cli/Station.h"
#include "download/DownloadMachine.h"
#include "download/Firmware.h"
#include "link/Discovery.h"
#include "link/PermissionRule.h"
#include "link/SearchPace.h"
#include "serial/PortList.h"

namespace qx::cli {

// How a run takes its units: one rule for the single instrument and for many, with the number
// of units the only difference that matters.
enum class Policy {
    First,  // the ports in turn, one probe out at a time; the first unit found is the run's
    All,    // every port each window; the units found in the first window that found any (or
            // --count of them), programmed at once
    Watch,  // every port each window until stopped; every new unit programmed at once
};

Policy policyOf(const Options& options);

// One run of the command line on the Qt event loop: loads and checks both files, gives every
// port a station, and drives them all with one window clock of kWindowMs (each station's slot
// decides what a window does on its port; SearchPace when the clock ticks). Asks for the reset once
// (unless told not to), then each unit found is downloaded by its station. Every wait is bounded:
// the search by its time-out, a page by the retry limit, a lost port ends that unit's download.
//
// Signals: the first stops the run and every download under way (nothing more is sent) and
// ends with kTransferFailed; in --watch the first only stops new downloads, the ones under way
// finish, and a second abandons them. Every unit found has its result, however it ends.
//
// done() comes once, from the event loop, with the exit status: kProgrammed when every unit was
// programmed, kTransferFailed when any was not, kNotFound, kFileError, or kOutputError when only
// the output failed.
class Run : public QObject, private StationOwner {
    Q_OBJECT

  public:
    Run(Options options, Console& console, QObject* parent = nullptr);
    ~Run() override;

    void start();      // call once
    void interrupt();  // a signal

    bool isDone() const { return done_; }
    int exitCode() const { return exitCode_; }
    const std::string& foundPort() const { return foundPort_; }
    // The download of the unit the single run found; null before one was.
    const DownloadMachine* machine() const;
    // Where the system's port list comes from when no port is named (systemPortLister() unless
    // replaced, as a test does). Set before start(). The one place the list is chosen.
    void setSystemPorts(PortLister lister) { systemPorts_ = std::move(lister); }
    // Where usb: patterns are matched and a found unit's adapter is looked up
    // (currentSystemPortInfos unless replaced, as a test does). Set before start().
    void setPortInfos(PortInfoLister infos) { portInfos_ = std::move(infos); }
    // --report FILE, opened by the caller. Set before start().
    void setResultFile(std::unique_ptr<ResultFile> file) {
        report_->setResultFile(std::move(file));
    }
    // Standard error is the journal's stream: --watch's line for each unit starts with its
    // priority. Set before start().
    void setJournal(bool journal) { journal_ = journal; }

  signals:
    void done(int exitCode);

  private:
    enum class Phase { Idle, Searching, Prompting, Downloading, Over };

    Station& stationFor(const std::string& name);
    void windowTick();
    void openWindow();
    bool searching() const;
    void beginWindow();
    void endWindow();
    void newPass();
    void settled();
    void passOver();
    std::vector<std::string> portsGiven();
    bool passComplete() const;
    int holding() const;  // stations that hold a unit found in this run
    void searchTimedOut();
    NotFoundHint notFoundHint() const;
    void searchOver();
    void tellAbsent();
    void resetConfirmed();
    void beginDownload(Station& station);
    void checkOutput();
    void drain(bool signalled);
    void checkOver();
    void showWatching();
    void finish(int code);

    // StationOwner
    void opened(Station& station, const SerialError* failure) override;
    bool heldElsewhere(const Station& station, const std::string& identity) const override;
    void found(Station& station) override;
    void gone(Station& station) override;
    void lostWhileWaiting(Station& station, const std::string& why) override;
    void ended(Station& station) override;

    Options options_;
    Policy policy_;
    Console& console_;
    std::unique_ptr<Report> report_;
    std::optional<Firmware> firmware_;  // loaded once, sent to every unit
    ResetPrompt prompt_;
    Phase phase_ = Phase::Idle;
    bool done_ = false;
    int exitCode_ = kTransferFailed;
    bool confirmed_ = false;  // --yes, --watch, or the prompt answered
    bool draining_ = false;   // nothing new starts; the run ends when the downloads have
    bool absentTold_ = false;
    std::string failure_;  // why the run ended early, for the units it stops
    std::string foundPort_;

    std::vector<std::unique_ptr<Station>> stations_;  // in the order first listed
    std::map<std::string, Station*> byName_;
    QTimer window_;  // the window clock: one tick for what pace_ says next
    SearchPace pace_;
    std::vector<Station*> windowed_;   // the stations in the window under way
    std::vector<std::string> probed_;  // what the pass under way listed
    std::size_t turn_ = 0;             // First: the next of probed_ to probe
    PortLister systemPorts_ = systemPortLister();
    PortInfoLister portInfos_ = currentSystemPortInfos;
    std::map<std::string, std::vector<std::string>> matched_;  // usb: pattern -> ports it named
    int passes_ = 0;
    bool passTold_ = false;  // what the pass under way tells has been told
    std::map<std::string, SerialError> passFailures_;  // port -> why it did not open
    PermissionRule permissions_{false};                // the system's list only
    SkippedPorts skipped_;                             // those that cannot run the speed
    QTimer searchLimit_;                               // --search-timeout
    bool journal_ = false;                             // standard error is the journal
    // What the search saw, for the hint of its last word.
    std::set<std::string> refused_;  // ports whose last open was refused for permission
    bool anyOpened_ = false;
};

}  // namespace qx::cli
