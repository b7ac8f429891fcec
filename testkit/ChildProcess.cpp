/*
 * Starts a program in a forked child, with its standard descriptors on pipes, files or /dev/null,
 * then reads its output while the caller waits. Everything exec needs is built before the fork.
 * The parent keeps the write end of the child's stdin and non-blocking read ends of its stdout and
 * stderr. drain() appends to each Pipe's text until no more is ready or the pipe has ended. A
 * pidfd lets wait() poll for the exit alongside the output. status_ counts as unreaped while
 * negative, and the destructor kills and reaps a child still in that state.
 */
#include "testkit/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace qx::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Our environment with the given NAME=VALUE entries put in.
std::vector<std::string> environmentWith(const std::vector<std::string>& added) {
    // The name is everything before the first '='; an entry with no '=' is its own name.
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& a : added) {
            // For example, an added "LANG=C" drops the inherited "LANG=en_US.UTF-8"; added entries
            // go after all inherited ones.
            replaced = replaced || nameOf(a) == nameOf(entry);
        }
        if (!replaced) {
            result.push_back(entry);
        }
    }
    result.insert(result.end(), added.begin(), added.end());
    return result;
}

// The pointers point into the strings, so the strings must outlive the vector and not be changed.
// The trailing null ends the list as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Where a standard descriptor of the child comes from: a pipe's end, a file or nothing (-1).
int openFor(const std::filesystem::path& file, int pipeEnd) {
    if (pipeEnd >= 0) {
        return pipeEnd;
    }
    if (file.empty()) {
        return -1;
    }
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Rounds up, so 0.3 ms left gives 1 rather than 0, which poll would take as no wait at all; a
    // passed deadline gives 0.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

void closeAll(std::initializer_list<int> fds) {
    for (const int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The pipes a child starts with, each as pipe2() gives it (read end, write end); -1 for those
// its options do not ask for.
struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};

    void close() const { closeAll({in[0], in[1], out[0], out[1], err[0], err[1]}); }
};

Pipes makePipes(const ChildOptions& options, const std::string& program) {
    Pipes pipes;
    // If a later pipe2 fails, close() closes the pipes already made; pipes that were not asked for
    // stay -1 and are skipped.
    if ((options.stdinOnPipe && ::pipe2(pipes.in, O_CLOEXEC) != 0) ||
        (options.stdoutOnPipe && ::pipe2(pipes.out, O_CLOEXEC) != 0) ||
        (options.stderrOnPipe && ::pipe2(pipes.err, O_CLOEXEC) != 0)) {
        pipes.close();
        throw std::runtime_error("cannot make a pipe for " + program);
    }
    return pipes;
}

// In the child, between fork and exec: only calls that take no lock, as the parent may have
// threads (nothing allocates here).
[[noreturn]] void execChild(const std::string& program, const std::vector<char*>& argv,
                            const std::vector<char*>& envp, const Pipes& pipes,
                            const ChildOptions& options) {
    // Without a pipe, stdin reads /dev/null. stdout and stderr with neither a pipe nor a file keep
    // the parent's.
    const int in = pipes.in[0] >= 0 ? pipes.in[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = openFor(options.stdoutFile, pipes.out[1]);
    const int err = openFor(options.stderrFile, pipes.err[1]);
    ::dup2(in, 0);  // dup2 leaves close-on-exec off the copies
    if (out >= 0) {
        ::dup2(out, 1);
    }
    if (err >= 0) {
        ::dup2(err, 2);
    }
    // The child exits with 126 if it cannot change directory and with 127 if execve fails.
    if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) {
        ::_exit(126);
    }
    pinToCpu(options.cpu);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

void setNonBlocking(int fd) {
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : options_(std::move(options)) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = environmentWith(options_.env);
    const std::vector<char*> argv = pointersTo(argStrings);
    const std::vector<char*> envp = pointersTo(envStrings);
    const Pipes pipes = makePipes(options_, program);

    pid_ = ::fork();
    if (pid_ < 0) {
        pipes.close();
        throw std::runtime_error("cannot start " + program);
    }
    if (pid_ == 0) {
        execChild(program, argv, envp, pipes, options_);
    }
    // Once these ends are closed, the child holds the last write ends, so its exit makes drain()
    // see end of file.
    closeAll({pipes.in[0], pipes.out[1], pipes.err[1]});  // the child's ends
    in_ = pipes.in[1];
    out_.fd = pipes.out[0];
    err_.fd = pipes.err[0];
    setNonBlocking(out_.fd);
    setNonBlocking(err_.fd);
    // This may be -1 if the kernel has no pidfd_open; wait() then skips its polling loop and
    // blocks in wait4.
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
    if (status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeAll({in_, out_.fd, err_.fd, pidFd_});
}

std::string ChildProcess::firstLine() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.guardMs);
    for (;;) {
        // Nothing is consumed, so later calls return the same line; the rest of the output stays
        // in out_.text.
        const std::size_t end = out_.text.find('\n');
        if (end != std::string::npos) {
            return out_.text.substr(0, end);
        }
        pollfd p{out_.fd, POLLIN, 0};
        // Returns an empty string when output is closed, the deadline passes, or poll fails (EINTR
        // included).
        if (!outputOpen() || ::poll(&p, 1, msLeft(deadline)) != 1) {
            return {};
        }
        drain(out_);
    }
}

void ChildProcess::drain(Pipe& pipe) {
    char buffer[4096];
    // Reads in 4 KiB blocks until read returns EAGAIN, so one call takes all that is buffered.
    while (pipe.fd >= 0 && !pipe.ended) {
        const ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
        if (n > 0) {
            pipe.text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file or a real error ends the pipe for good; EAGAIN only means nothing more
            // for now.
            pipe.ended = n == 0 || errno != EAGAIN;
            return;
        }
    }
}

void ChildProcess::readAvailable() {
    drain(out_);
    drain(err_);
}

void ChildProcess::write(std::string_view text) {
    // Loops over short writes; in_ is left blocking, so a full pipe waits until the child reads.
    while (in_ >= 0 && !text.empty()) {
        const ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // it closed its input: what it does not read is lost, as on a terminal
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::closeInput() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void ChildProcess::signal(int number) {
    if (status_ < 0) {
        ::kill(pid_, number);
    }
}

long ChildProcess::peakResidentKb() const {
    // Returns -1 when the status file cannot be read or has no VmHWM line.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

bool ChildProcess::running() {
    if (status_ >= 0) {
        return false;
    }
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped so wait() can still collect its status; si_pid stays 0
    // while it has not exited.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int ChildProcess::wait(rusage* usage) {
    if (status_ >= 0) {
        return exitCode();
    }
    // Reads the pipes while it runs, so that it never waits for room in them.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.guardMs);
    while (pidFd_ >= 0) {
        pollfd p[3] = {{pidFd_, POLLIN, 0},
                       {outputOpen() ? out_.fd : -1, POLLIN, 0},
                       {errorsOpen() ? err_.fd : -1, POLLIN, 0}};
        // A timeout or a poll failure returns -1 and leaves the child unreaped, so a later wait()
        // or the destructor still deals with it.
        const int ready = ::poll(p, 3, msLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
        // Output is drained before the exit is checked, so a child blocked on a full pipe can go
        // on and finish.
        readAvailable();
        if (p[0].revents & POLLIN) {
            break;
        }
    }
    rusage u{};
    ::wait4(pid_, &status_, 0, &u);
    if (usage != nullptr) {
        *usage = u;
    }
    readAvailable();  // what it wrote last
    return exitCode();
}

int ChildProcess::exitCode() const {
    // Returns -2 when the child did not exit normally, for example when a signal killed it.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

void pinToCpu(int cpu) {
    // A negative cpu leaves the affinity as inherited.
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace qx::testkit
