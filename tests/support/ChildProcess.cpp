/*
 * Runs a program in a forked child for the tests and later collects its exit status under a time
 * guard. The constructor connects the child's stdin to /dev/null, its stdout to a file or a pipe
 * and its stderr to a file. It then applies the working directory, CPU and environment options and
 * execs the program, while the parent keeps the pipe's read end and a pidfd. firstLine and wait
 * poll those descriptors for at most guardMs each. A negative status_ marks a child that has not
 * been reaped yet, and the destructor kills and reaps such a child.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace qx::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : options_(std::move(options)) {
    int pipeFds[2] = {-1, -1};
    if (options_.stdoutOnPipe && ::pipe(pipeFds) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int outFd = options_.stdoutOnPipe ? pipeFds[1]
                                                : ::open(options_.stdoutFile.c_str(),
                                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(options_.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Exit code 126 for a failed chdir and 127 for a failed exec let the code that wait
        // reports tell the two cases apart.
        if (!options_.workDir.empty() && ::chdir(options_.workDir.c_str()) != 0) {
            ::_exit(126);
        }
        pinToCpu(options_.cpu);
        for (const std::string& e : options_.env) {
            const std::size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (options_.stdoutOnPipe) {
        ::close(pipeFds[1]);
        out_ = pipeFds[0];
    }
    // If the pidfd cannot be opened, pidFd_ stays negative and wait then blocks in wait4 with no
    // guard.
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
    if (status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
    if (pidFd_ >= 0) {
        ::close(pidFd_);
    }
}

std::string ChildProcess::firstLine() {
    std::string line;
    char c = 0;
    pollfd p{out_, POLLIN, 0};
    // It reads one byte at a time so that nothing after the newline is taken off the pipe. A
    // timeout, end of file or newline ends the line, which comes back without its newline. With no
    // pipe, out_ is negative, poll ignores it, and the result is an empty line after guardMs.
    while (::poll(&p, 1, options_.guardMs) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

int ChildProcess::wait(rusage* usage) {
    if (status_ >= 0) {
        return exitCode();
    }
    pollfd p{pidFd_, POLLIN, 0};
    // A timeout returns -1 and leaves the child unreaped, so a later wait tries again and the
    // destructor kills it.
    if (pidFd_ >= 0 && ::poll(&p, 1, options_.guardMs) != 1) {
        return -1;
    }
    rusage u{};
    ::wait4(pid_, &status_, 0, &u);
    if (usage != nullptr) {
        *usage = u;
    }
    return exitCode();
}

int ChildProcess::exitCode() const {
    // Gives -2 when the child ended by a signal rather than by exiting.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

// A negative cpu leaves the affinity alone. Called in the child before execv, the pinning carries
// over into the new program.
void pinToCpu(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace qx::test
