#pragma once

#include <QProcess>
#include <QStringList>

#include <string>
#include <vector>

namespace qx::test {

// What a finished process left behind.
struct Outcome {
    bool finished = false;  // false: still running at the deadline (then killed)
    int exitCode = -1;
    std::string out;
    std::string err;

    std::vector<std::string> errLines() const;
};

// A program under test, run with QProcess while the event loop keeps the in-process devices
// answering. Standard input stays open until closeInput().
class Process {
  public:
    Process(const QString& program, const QStringList& arguments, const QString& workingDir = {});
    ~Process();

    void write(const std::string& text);
    void closeInput();
    void signal(int signal);  // to the process itself
    std::string errSoFar();   // standard error read until now
    // The peak resident memory of the running process (VmHWM), in KiB; -1 when unknown.
    long peakResidentKb() const;
    // Runs the event loop until the process ends or deadlineMs passes (a guard, not a timing).
    Outcome wait(int deadlineMs = 10000);
    QProcess& process() { return process_; }

  private:
    QProcess process_;
    std::string err_;
};

// qxbooter-cli with these arguments and standard input closed, to the end.
Outcome runCli(const QStringList& arguments, const QString& workingDir = {},
               int deadlineMs = 10000);

}  // namespace qx::test
