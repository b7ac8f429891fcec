#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/Console.h"
#include "cli/Events.h"
#include "cli/Options.h"
#include "cli/ResetPrompt.h"
#include "download/DownloadMachine.h"
#include "link/Discovery.h"
#include "serial/DownloadDriver.h"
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
};

// "Cannot open PORT: reason", with what to do about it where there is something to do.
std::string openFailureMessage(const std::string& port, const std::string& reason);
bool lacksPermission(const std::string& reason);
// The phase of a "Programming ..." status as the JSON events name it: "flash" or "eeprom".
std::string phaseName(const std::string& status);
std::string secondsText(int ms);                            // "1.5 s"
std::string joined(const std::vector<std::string>& names);  // "a, b, c"
// Why a search that reached its time-out found nothing: no ports, or none of them answered.
std::string notFoundMessage(const std::vector<std::string>& probed, int searchTimeoutMs);
// A trace line: the time stamp, the direction, the bytes in hex; a reply line kept only in part
// also gives its length.
std::string traceLine(double seconds, char direction, ByteView bytes, std::uint64_t length = 0);
// Loads both files into the machine, the flash first (unless options say EEPROM only); tells the
// console why not and returns false when one does not load.
bool loadFiles(const Options& options, DownloadMachine& machine, Console& console);
// "Flash page 3 of 20 was still refused or unanswered after N retries in a row; giving up"
std::string gaveUpMessage(const DownloadMachine& machine, int maxRetries);

// Discovery's view of a port: the real one, with every write traced and every failed open
// remembered, so that a port named on the command line that cannot be opened is reported
// (discovery itself skips such ports silently, as it must for the system's list).
class ObservedProbePort : public ProbePort {
  public:
    // onOpen is told of every open: null when it succeeded, the error when it failed.
    ObservedProbePort(SerialPort& port, std::function<void(ByteView)> onWrite,
                      std::function<void(const SerialError*)> onOpen)
        : port_(port), onWrite_(std::move(onWrite)), onOpen_(std::move(onOpen)) {}

    void setDeviceName(const std::string& device) override { port_.setDeviceName(device); }
    void open() override;
    bool isOpen() const override { return port_.isOpen(); }
    void close() override { port_.close(); }
    void purge(Direction direction) override { port_.purge(direction); }
    void write(ByteView bytes) override {
        onWrite_(bytes);
        port_.write(bytes);
    }

  private:
    SerialPort& port_;
    std::function<void(ByteView)> onWrite_;
    std::function<void(const SerialError*)> onOpen_;
};

// One run of the command line on the Qt event loop: loads and checks both files, finds the
// instrument with the shared discovery, asks for the reset (unless told not to), then downloads
// with the shared state machine. Every wait is bounded: the search by its time-out, a page by
// the retry limit, a lost port ends the run. done() comes once, from the event loop, with the
// exit code; it is kProgrammed only when every page was acknowledged.
class Session : public QObject, private DownloadView, private DiscoveryView {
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
    const DownloadMachine& machine() const { return machine_; }
    // Where the system's port list comes from when no port is named (currentSystemPortNames
    // unless replaced, as a test does). Set before start().
    void setSystemPorts(PortLister lister) { systemPorts_ = std::move(lister); }

  signals:
    void done(int exitCode);

  private:
    enum class Phase { Idle, Searching, Prompting, Downloading, Over };

    bool loadFiles();
    void startSearch();
    void probeTick();
    void checkFirstPass();
    void checkPermissions();
    void searchTimedOut();
    void askForReset();
    void noAnswer();
    void resetConfirmed();
    void startDownload();
    void onPortLost(const QString& what);
    void downloadLost(const QString& device, const QString& what);
    void fail(const std::string& message, int code);  // tells the console and ends the run
    void finish(int code);
    // A trace line: the bytes in hex; a reply line kept only in part also gives its length.
    void traceBytes(char direction, ByteView bytes, std::uint64_t length = 0);

    // DownloadView
    void showStatus(const std::string& text) override;
    void showProgress(double percent, int bar) override;
    void reportUnexpected(const std::string& message) override;
    void writing(ByteView bytes) override;
    void replyLine(const Bytes& line, std::uint64_t length) override;
    void finished() override;
    void gaveUp() override;

    // DiscoveryView
    void showPortName(const std::string& name) override;
    void startProbeTimer() override;
    void stopProbeTimer() override;
    void instrumentFound() override;

    Options options_;
    Console& console_;
    Phase phase_ = Phase::Idle;
    bool done_ = false;
    int exitCode_ = kTransferFailed;

    SerialPort port_;
    std::unique_ptr<ProbePort> probePort_;  // the port as discovery sees it
    std::unique_ptr<Discovery> discovery_;
    DownloadDriver driver_;
    DownloadMachine& machine_ = driver_.machine();
    ReplyDecoder traceDecoder_;  // reply lines during the search, for the trace

    QTimer probeTimer_;   // discovery: a port's 200 ms to answer
    QTimer searchLimit_;  // --search-timeout
    ResetPrompt prompt_;
    std::unique_ptr<JsonEvents> events_;  // --json
    std::string failure_;                 // why the download of the instrument found failed
    bool programmed_ = false;
    QElapsedTimer clock_;          // trace time stamps
    QElapsedTimer downloadClock_;  // the download's time

    int passes_ = 0;  // passes over the port list started
    bool firstPassChecked_ = false;
    std::map<std::string, std::string> openFailures_;  // named port -> reason, first pass
    std::vector<std::string> probed_;                  // what the last pass listed
    PortLister systemPorts_ = currentSystemPortNames;
    int passOpened_ = 0;                             // ports opened in the pass under way
    std::map<std::string, std::string> passDenied_;  // refused for lack of permission in it
    bool permissionTold_ = false;
    std::string status_;
    std::string foundPort_;
    bool resetConfirmed_ = false;
};

}  // namespace qx::cli
