#pragma once

#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/Options.h"
#include "testkit/ChildProcess.h"

namespace qx::test {

// What a finished process left behind.
struct Outcome {
    bool finished = false;  // false: still running at the deadline (then killed)
    int exitCode = -1;      // -1 also when a signal ended it
    std::string out;
    std::string err;

    std::vector<std::string> errLines() const;
};

// A program under test, run as a child process while the event loop keeps the in-process
// devices answering: its pipes and its end wake the loop. Standard input stays open until
// closeInput().
class Process {
  public:
    Process(const QString& program, const QStringList& arguments, const QString& workingDir = {});

    void write(const std::string& text) { child_.write(text); }
    void closeInput() { child_.closeInput(); }
    void signal(int number) { child_.signal(number); }      // to the process itself
    std::string firstLine() { return child_.firstLine(); }  // waits outside the event loop
    std::string errSoFar();                                 // standard error read until now
    // The peak resident memory of the running process (VmHWM), in KiB; -1 when unknown.
    long peakResidentKb() const { return child_.peakResidentKb(); }
    // Runs the event loop until the process ends or deadlineMs passes (a guard, not a timing).
    Outcome wait(int deadlineMs = 10000);

  private:
    testkit::ChildProcess child_;
    std::vector<std::unique_ptr<QSocketNotifier>> watched_;
};

// The sample firmware, for runs that name the files.
inline const QString kHex = QStringLiteral(QX_SAMPLES "/QX.hex");
inline const QString kEep = QStringLiteral(QX_SAMPLES "/QX.eep");

// A run inside the test program, as the command line would start it: these ports (none: the
// system's list), no reset prompt, the sample firmware.
inline cli::Options sampleRun(std::vector<std::string> ports = {}) {
    cli::Options options;
    options.ports = std::move(ports);
    options.yes = true;
    options.flashFile = QX_SAMPLES "/QX.hex";
    options.eepromFile = QX_SAMPLES "/QX.eep";
    return options;
}

inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// qxbooter-cli with these arguments and standard input closed, to the end.
Outcome runCli(const QStringList& arguments, const QString& workingDir = {},
               int deadlineMs = 10000);

}  // namespace qx::test
