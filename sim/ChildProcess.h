#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qx::sim {

// How a child program runs. Standard input is /dev/null, or a pipe that write() feeds. Its
// output and its errors each go into a file, onto a pipe read here (while the output is needed
// as it runs, as qxsim's first line, the device path), or, with neither, where ours go.
struct ChildOptions {
    std::filesystem::path stdoutFile;  // unused with stdoutOnPipe
    std::filesystem::path stderrFile;  // unused with stderrOnPipe
    bool stdoutOnPipe = false;
    bool stderrOnPipe = false;
    bool stdinOnPipe = false;
    std::filesystem::path workDir;  // empty: ours
    std::vector<std::string> env;   // NAME=VALUE, added to ours
    int cpu = -1;                   // kept on this CPU; -1: wherever the scheduler likes
    int guardMs = 60000;            // only keeps a broken run from hanging; nothing is timed
};

// A program run as a child process (Linux). Killed at destruction if it has not been waited
// for. What comes on its pipes is collected here as it is read, so a child never blocks on a
// full pipe while we wait for it.
class ChildProcess {
  public:
    // Throws std::runtime_error when it cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first line of its output (without the line end); empty if none came within the guard.
    std::string firstLine();

    // What came on the pipes so far.
    const std::string& output() const { return out_.text; }
    const std::string& errors() const { return err_.text; }
    // Reads what waits on the pipes, without blocking.
    void readAvailable();

    // For an event loop: the pipes turn readable when text comes (-1: not on a pipe), and stay
    // so for good once they are open no more; endFd() turns readable when the child has ended.
    int outputFd() const { return out_.fd; }
    int errorFd() const { return err_.fd; }
    bool outputOpen() const { return out_.fd >= 0 && !out_.ended; }
    bool errorsOpen() const { return err_.fd >= 0 && !err_.ended; }
    int endFd() const { return pidFd_; }
    pid_t pid() const { return pid_; }

    void write(std::string_view text);  // to its standard input (stdinOnPipe)
    void closeInput();
    void signal(int number);  // to the process, while it runs
    // Its peak resident memory so far (VmHWM), in KiB; -1 when unknown or once it has ended.
    long peakResidentKb() const;

    bool running();  // does not wait
    // The exit status, -1 if it did not end within the guard (it is killed at destruction),
    // -2 if a signal ended it. With usage, also its resource usage.
    int wait(rusage* usage = nullptr);

  private:
    struct Pipe {
        int fd = -1;
        bool ended = false;
        std::string text;
    };

    static void drain(Pipe& pipe);
    int exitCode() const;

    ChildOptions options_;
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int in_ = -1;
    Pipe out_;
    Pipe err_;
    int status_ = -1;  // as waitpid gives it; -1 until waited for
};

// Keeps the calling process on one CPU (-1: leaves it as it is).
void pinToCpu(int cpu);

}  // namespace qx::sim
