#pragma once

#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/PortIdentity.h"
#include "cli/Report.h"
#include "cli/ResetPrompt.h"
#include "cli/Station.h"
#include "download/DownloadMachine.h"
#include "link/Discovery.h"
#include "serial/PortList.h"
#include "serial/SerialPort.h"

namespace qx::cli {

// Exit codes of the command line; scripts depend on them.
enum ExitCode : int {
    kProgrammed = 0,
    kFileError = 1,
    kUsageError = 2,
    kNotFound = 3,
    kTransferFailed = 4,
    kOutputError = 5,  // all went well but the output could not be written
};

// Whether a port could not be opened for want of permission: the one place that decides it.
bool lacksPermission(const SerialError& failure);
// "Cannot open PORT: reason", with what to do about it where there is something to do.
std::string openFailureMessage(const std::string& port, const SerialError& failure);
std::string secondsText(int ms);                            // "1.5 s"
std::string joined(const std::vector<std::string>& names);  // "a, b, c"
// Why a search that reached its time-out found nothing: no ports, or none of them answered.
std::string notFoundMessage(const std::vector<std::string>& probed, int searchTimeoutMs);
// A trace line: the time stamp, the direction, the bytes in hex; a reply line kept only in part
// also gives its length. The stamp has a full stop whatever the locale.
std::string traceLine(double seconds, char direction, ByteView bytes, std::uint64_t length = 0);
// Loads both files into the machine, the flash first (unless options say EEPROM only); tells the
// console why not and returns false when one does not load.
bool loadFiles(const Options& options, DownloadMachine& machine, Console& console);
// "Flash page 3 of 20 was still refused or unanswered after N retries in a row; giving up"
std::string gaveUpMessage(const DownloadMachine& machine, int maxRetries);
// The report a run's options ask for: text or JSON, with the --report file when given.
std::unique_ptr<Report> makeReport(const Options& options, Console& console, bool many);
// The exit status of a run that ended with `code`, once its output has been checked: an output
// that could not be written is said on the console and turns success into kOutputError.
int checkedExit(int code, const Report& report, Console& console);

// Holds the loaded images; nothing is ever sent from it.
class ImagesOnly : public DownloadHost {
  public:
    bool writeBytes(ByteView) override { return false; }
    void startStepTimer() override {}
    void stopStepTimer() override {}
    void restartReplyTimer() override {}
    void stopReplyTimer() override {}
    void detachReceiver() override {}
    void showStatus(const std::string&) override {}
    void showProgress(double, int) override {}
    void reportUnexpected(const std::string&) override {}
};

// One run of the command line for the first instrument that answers, on the Qt event loop:
// loads and checks both files, lets one station search the ports in turn, asks for the reset
// (unless told not to), then the station downloads. Every wait is bounded: the search by its
// time-out, a page by the retry limit, a lost port ends the run. done() comes once, from the
// event loop, with the exit code; it is kProgrammed only when every page was acknowledged.
class Session : public QObject, private StationOwner {
    Q_OBJECT

  public:
    Session(Options options, Console& console, QObject* parent = nullptr);
    ~Session() override;

    // Loads the files, then goes on from the event loop. Call once.
    void start();
    // Ctrl-C: stops wherever the run is (nothing more is sent) and ends with kTransferFailed.
    void interrupt();

    bool isDone() const { return done_; }
    int exitCode() const { return exitCode_; }
    const std::string& foundPort() const { return foundPort_; }
    const DownloadMachine& machine() const { return station_->machine(); }
    // Where the system's port list comes from when no port is named (systemPortLister() unless
    // replaced, as a test does). Set before start(). The one place the list is chosen.
    void setSystemPorts(PortLister lister) { systemPorts_ = std::move(lister); }
    // --report FILE, opened by the caller. Set before start().
    void setResultFile(std::unique_ptr<ResultFile> file) {
        report_->setResultFile(std::move(file));
    }

  signals:
    void done(int exitCode);

  private:
    enum class Phase { Idle, Searching, Prompting, Downloading, Over };

    std::vector<std::string> listPorts();
    void checkFirstPass();
    void checkPermissions();
    void searchTimedOut();
    void tellAbsent();
    void resetConfirmed();
    void startDownload();
    void fail(const std::string& message, int code);  // tells the console and ends the run
    void finish(int code);

    // StationOwner
    void opened(Station& station, const SerialError* failure) override;
    void settled(Station& station) override;
    void found(Station& station) override;
    void lostWhileWaiting(Station& station, const std::string& why) override;
    void ended(Station& station) override;

    Options options_;
    Console& console_;
    std::unique_ptr<Report> report_;
    ImagesOnly imagesHost_;
    DownloadMachine images_{imagesHost_};
    std::unique_ptr<Station> station_;
    Phase phase_ = Phase::Idle;
    bool done_ = false;
    int exitCode_ = kTransferFailed;

    QTimer searchLimit_;  // --search-timeout
    ResetPrompt prompt_;
    std::string failure_;  // why the run ended early, for the station it stops

    int passes_ = 0;  // passes over the port list started
    bool firstPassChecked_ = false;
    std::map<std::string, SerialError> openFailures_;  // named port -> why, first pass
    std::vector<std::string> probed_;                  // what the last pass listed
    PortLister systemPorts_ = systemPortLister();
    int passOpened_ = 0;                             // ports opened in the pass under way
    std::map<std::string, SerialError> passDenied_;  // refused for lack of permission in it
    bool permissionTold_ = false;
    std::string foundPort_;
    bool resetConfirmed_ = false;
};

}  // namespace qx::cli
