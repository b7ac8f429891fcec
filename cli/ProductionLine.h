#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/PortIdentity.h"
#include "cli/Report.h"
#include "cli/ResetPrompt.h"
#include "cli/Session.h"
#include "cli/Station.h"
#include "download/DownloadMachine.h"

namespace qx::cli {

// --all and --watch: every instrument that answers, programmed at once in the one event loop.
// Each port (each device: two names of one device are one port, shown by the first name given)
// has a station of its own, so a port that is lost, silent or slow holds up no other. A pass
// makes every station ready before it probes any, and ends when each has settled (answered,
// failed to open, or let its window pass).
//
// --all: with --yes each download starts the moment its instrument is found; the search ends
// after the first pass that found one. With --count N the search goes on until N ports hold a
// found instrument at once (a unit lost while it waits no longer counts) and the downloads
// start then. The reset prompt is asked once for all. --search-timeout ends a search that
// found too few with kNotFound.
// --watch: passes go on until interrupted; every unit found is programmed at once, and its port
// is ready for the next unit only once that one has gone (stopped answering or vanished).
//
// done() comes once, from the event loop: kProgrammed when every unit was programmed,
// kTransferFailed when any was not (the others still finish), kNotFound, kFileError, or
// kOutputError when only the output failed.
class ProductionLine : public QObject, private StationOwner {
    Q_OBJECT

  public:
    ProductionLine(Options options, Console& console, QObject* parent = nullptr);
    ~ProductionLine() override;

    void start();  // call once
    // Ctrl-C, SIGTERM: stops every download. --watch stops searching, lets the downloads under
    // way finish and ends then; a second signal there ends the process (SignalPipe).
    void interrupt();

    bool isDone() const { return done_; }
    int exitCode() const { return exitCode_; }
    // The one place the system's list is chosen: see systemPortLister().
    void setSystemPorts(PortLister lister) { systemPorts_ = std::move(lister); }
    void setResultFile(std::unique_ptr<ResultFile> file) {
        report_->setResultFile(std::move(file));
    }

  signals:
    void done(int exitCode);

  private:
    enum class Phase { Idle, Searching, Prompting, Downloading, Over };

    Station& stationFor(const std::string& name);
    void startPass();
    void passSettled();
    void passEnded();
    void reportOpenFailures();
    void searchTimedOut();
    void searchOver();
    void resetConfirmed();
    void beginDownload(Station& station);
    void checkOutput();
    void drain();
    void checkOver();
    void tellAbsent();
    void showWatching();
    int holding() const;  // ports that hold a found instrument now
    void finish(int code);

    // StationOwner
    void settled(Station& station) override;
    void found(Station& station) override;
    void lostWhileWaiting(Station& station, const std::string& why) override;
    void ended(Station& station) override;

    Options options_;
    Console& console_;
    std::unique_ptr<Report> report_;
    ImagesOnly imagesHost_;
    DownloadMachine images_{imagesHost_};
    ResetPrompt prompt_;
    Phase phase_ = Phase::Idle;
    bool done_ = false;
    int exitCode_ = kTransferFailed;
    bool confirmed_ = false;  // --yes, --watch, or the prompt answered
    bool draining_ = false;   // the output failed: the downloads running finish, nothing starts
    bool absentTold_ = false;
    std::string failure_;  // why the run ended early, for the stations it stops

    std::vector<std::unique_ptr<Station>> stations_;  // in the order first listed
    std::map<std::string, Station*> byName_;
    std::vector<Station*> pass_;  // probed in the pass under way
    // --watch: programmed, waiting for the unit to go; with the device it was programmed on.
    std::map<Station*, std::string> departing_;
    std::set<Station*> checking_;      // those of them asked in the pass under way
    std::vector<std::string> probed_;  // what the last pass listed
    PortLister systemPorts_ = systemPortLister();
    int passes_ = 0;
    bool permissionTold_ = false;
    QTimer passEnd_;      // a pass lasts at least one probe window, even when none was opened
    QTimer searchLimit_;  // --search-timeout
    QElapsedTimer passClock_;
};

}  // namespace qx::cli
