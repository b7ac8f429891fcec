#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Events.h"
#include "cli/Options.h"
#include "cli/ResetPrompt.h"
#include "cli/Session.h"
#include "download/DownloadMachine.h"
#include "link/Discovery.h"
#include "serial/PortList.h"

namespace qx::cli {

// --all: programs every instrument that answers, all at once, in the one event loop. Each port
// has a station of its own (its SerialPort, a discovery over that port alone, a download
// driver), so a port that is lost, silent or slow holds up no other. A pass probes every listed
// port at once and ends when each has settled (answered, failed to open, or let its window
// pass); the search ends after the first pass that brings the count of instruments found to
// what is needed (one, or --count), or at --search-timeout with kNotFound. The files are loaded
// once; every download sends the same images. The reset prompt is asked once for all. done()
// comes once, from the event loop: kProgrammed when every instrument found was programmed,
// kTransferFailed when any was not (the others still finish), kNotFound, kFileError.
class ProductionLine : public QObject {
    Q_OBJECT

  public:
    ProductionLine(Options options, Console& console, QObject* parent = nullptr);
    ~ProductionLine() override;

    void start();      // call once
    void interrupt();  // Ctrl-C: stops every download and ends with kTransferFailed

    bool isDone() const { return done_; }
    int exitCode() const { return exitCode_; }
    void setSystemPorts(PortLister lister) { systemPorts_ = std::move(lister); }

  signals:
    void done(int exitCode);

  private:
    class Station;
    friend class Station;
    enum class Phase { Idle, Searching, Prompting, Downloading, Over };

    void startPass();
    void stationSettled();
    void passEnded();
    void reportOpenFailures();
    void searchTimedOut();
    void searchOver();
    void resetConfirmed();
    void found(Station& station);
    void progress(Station& station, const std::string& status, int percent);
    void ended(Station& station);
    void checkOver();
    void printSummary();
    void finish(int code);
    int foundCount() const;
    void trace(const std::string& port, char direction, ByteView bytes, std::uint64_t length = 0);

    Options options_;
    Console& console_;
    std::unique_ptr<JsonEvents> events_;
    std::unique_ptr<DownloadHost> imagesHost_;  // the images, loaded once
    std::unique_ptr<DownloadMachine> images_;
    ResetPrompt prompt_;
    Phase phase_ = Phase::Idle;
    bool done_ = false;
    int exitCode_ = kTransferFailed;

    std::map<std::string, std::unique_ptr<Station>> stations_;  // by port name
    std::vector<Station*> pass_;                                // probed in the pass under way
    std::vector<Station*> found_;                               // in the order they answered
    std::vector<std::string> probed_;                           // what the last pass listed
    PortLister systemPorts_ = currentSystemPortNames;
    int passes_ = 0;
    bool permissionTold_ = false;
    QTimer passEnd_;      // a pass lasts at least one probe window, even when none was opened
    QTimer searchLimit_;  // --search-timeout
    QElapsedTimer passClock_;
    QElapsedTimer clock_;  // trace time stamps
};

}  // namespace qx::cli
