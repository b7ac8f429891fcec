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
#include <stdexcept>
#include <utility>

extern char** environ;

namespace qx::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Our environment with the given NAME=VALUE entries put in.
std::vector<std::string> environmentWith(const std::vector<std::string>& added) {
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& a : added) {
            replaced = replaced || nameOf(a) == nameOf(entry);
        }
        if (!replaced) {
            result.push_back(entry);
        }
    }
    result.insert(result.end(), added.begin(), added.end());
    return result;
}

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
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : options_(std::move(options)) {
    // Everything the child needs is made before the fork: after it, in a process with threads,
    // only calls that take no lock are safe.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = environmentWith(options_.env);
    const std::vector<char*> argv = pointersTo(argStrings);
    const std::vector<char*> envp = pointersTo(envStrings);

    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if ((options_.stdinOnPipe && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
        (options_.stdoutOnPipe && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options_.stderrOnPipe && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("cannot make a pipe for " + program);
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("cannot start " + program);
    }
    if (pid_ == 0) {
        const int in = inPipe[0] >= 0 ? inPipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = openFor(options_.stdoutFile, outPipe[1]);
        const int err = openFor(options_.stderrFile, errPipe[1]);
        ::dup2(in, 0);  // dup2 leaves close-on-exec off the copies
        if (out >= 0) {
            ::dup2(out, 1);
        }
        if (err >= 0) {
            ::dup2(err, 2);
        }
        if (!options_.workDir.empty() && ::chdir(options_.workDir.c_str()) != 0) {
            ::_exit(126);
        }
        pinToCpu(options_.cpu);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    for (int fd : {inPipe[0], outPipe[1], errPipe[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    in_ = inPipe[1];
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    for (int fd : {out_.fd, err_.fd}) {
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
    if (status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_.fd, err_.fd, pidFd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::string ChildProcess::firstLine() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.guardMs);
    for (;;) {
        const std::size_t end = out_.text.find('\n');
        if (end != std::string::npos) {
            return out_.text.substr(0, end);
        }
        pollfd p{out_.fd, POLLIN, 0};
        if (!outputOpen() || ::poll(&p, 1, msLeft(deadline)) != 1) {
            return {};
        }
        drain(out_);
    }
}

void ChildProcess::drain(Pipe& pipe) {
    char buffer[4096];
    while (pipe.fd >= 0 && !pipe.ended) {
        const ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
        if (n > 0) {
            pipe.text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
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
        const int ready = ::poll(p, 3, msLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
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
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

void pinToCpu(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace qx::testkit
