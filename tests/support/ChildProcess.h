#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qx::test {

// How a child program runs: standard input from /dev/null, output and error into files (or
// the output on a pipe, when its first line is needed while it runs, as qxsim's device path).
struct ChildOptions {
    std::filesystem::path stdoutFile;  // unused with stdoutOnPipe
    std::filesystem::path stderrFile;
    bool stdoutOnPipe = false;
    std::filesystem::path workDir;  // empty: ours
    std::vector<std::string> env;   // NAME=VALUE, added to ours
    int cpu = -1;                   // kept on this CPU; -1: wherever the scheduler likes
    int guardMs = 60000;            // only keeps a broken run from hanging; nothing is timed
};

// A program run as a child process (POSIX). Killed at destruction if it has not been waited for.
class ChildProcess {
  public:
    // Throws std::runtime_error when it cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first line on the pipe; empty if none came within the guard.
    std::string firstLine();

    // The exit status, -1 if it did not end within the guard (it is killed at destruction),
    // -2 if a signal ended it. With usage, also its resource usage.
    int wait(rusage* usage = nullptr);

  private:
    int exitCode() const;

    ChildOptions options_;
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int out_ = -1;
    int status_ = -1;  // as waitpid gives it; -1 until waited for
};

// Keeps the calling process on one CPU (-1: leaves it as it is).
void pinToCpu(int cpu);

}  // namespace qx::test
