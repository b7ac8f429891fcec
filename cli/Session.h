#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "download/DownloadMachine.h"
#include "link/Discovery.h"
#include "serial/DownloadDriver.h"
#include "serial/PortList.h"
#include "serial/SerialPort.h"

class QSocketNotifier;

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
    // Where the system's port list comes from when no port is named (systemPortNames unless
    // replaced, as a test does). Set before start().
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
    void readPromptAnswer();
    void resetConfirmed();
    void startDownload();
    void onPortLost(const QString& what);
    void downloadLost(const QString& device, const QString& what);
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
    std::unique_ptr<QSocketNotifier> promptNotifier_;
    QElapsedTimer clock_;  // trace time stamps

    int passes_ = 0;  // passes over the port list started
    bool firstPassChecked_ = false;
    std::map<std::string, std::string> openFailures_;  // named port -> reason, first pass
    std::vector<std::string> probed_;                  // what the last pass listed
    PortLister systemPorts_ = systemPortNames;
    int passOpened_ = 0;                             // ports opened in the pass under way
    std::map<std::string, std::string> passDenied_;  // refused for lack of permission in it
    bool permissionTold_ = false;
    std::string status_;
    std::string foundPort_;
    bool resetConfirmed_ = false;
};

}  // namespace qx::cli
