/*
 * Runs a program as a child process with piped standard streams, collecting its output while the
 * Qt event loop keeps serving in-process devices. Process puts a QSocketNotifier on the child's
 * output, error and, when one exists, end descriptor. Each wake reads what is available into the
 * child's buffers. wait() turns the loop through waitUntil until the child stops or the deadline
 * passes, kills it on timeout, then reaps it and fills an Outcome. runCli runs the command-line
 * program with its input closed at once.
 */
#include "tests/cli/CliProcess.h"

#include <signal.h>

#include <sstream>

#include "tests/support/WaitUntil.h"

namespace qx::test {

namespace {

testkit::ChildProcess start(const QString& program, const QStringList& arguments,
                            const QString& workingDir) {
    std::vector<std::string> args;
    for (const QString& a : arguments) {
        args.push_back(a.toStdString());
    }
    testkit::ChildOptions options;
    // All three streams are piped so a test can write input and read both outputs.
    options.stdinOnPipe = true;
    options.stdoutOnPipe = true;
    options.stderrOnPipe = true;
    options.workDir = workingDir.toStdString();
    return testkit::ChildProcess(program.toStdString(), args, options);
}

}  // namespace

std::vector<std::string> Outcome::errLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    // A final newline yields no empty last line.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Process::Process(const QString& program, const QStringList& arguments, const QString& workingDir)
    : child_(start(program, arguments, workingDir)) {
    // Each descriptor is watched until it has nothing more to say: a pipe at its end, like an
    // ended child's descriptor, stays readable and would wake the loop for good.
    const auto watch = [this](int fd, auto open) {
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated,
                         [this, n = notifier.get(), open] {
                             child_.readAvailable();
                             // Once a stream has closed, its notifier is disabled, so an endlessly
                             // readable closed pipe no longer wakes the loop.
                             n->setEnabled(open());
                         });
        watched_.push_back(std::move(notifier));
    };
    watch(child_.outputFd(), [this] { return child_.outputOpen(); });
    watch(child_.errorFd(), [this] { return child_.errorsOpen(); });
    // A negative end descriptor means there is none to watch; the child's end is then seen only
    // through its pipes.
    if (child_.endFd() >= 0) {
        watch(child_.endFd(), [this] { return child_.running(); });
    }
}

std::string Process::errSoFar() {
    child_.readAvailable();
    return child_.errors();
}

Outcome Process::wait(int deadlineMs) {
    Outcome outcome;
    outcome.finished = waitUntil([this] { return !child_.running(); }, deadlineMs);
    if (!outcome.finished) {
        child_.signal(SIGKILL);
    }
    // Reaping always happens, even after a kill. A negative code, or a deadline kill, leaves
    // exitCode at -1.
    const int code = child_.wait();
    if (outcome.finished && code >= 0) {
        outcome.exitCode = code;
    }
    outcome.out = child_.output();
    outcome.err = child_.errors();
    return outcome;
}

Outcome runCli(const QStringList& arguments, const QString& workingDir, int deadlineMs) {
    Process cli(QStringLiteral(QXBOOTER_CLI_PATH), arguments, workingDir);
    // With input closed, a program reading standard input gets end of file instead of blocking.
    cli.closeInput();
    return cli.wait(deadlineMs);
}

}  // namespace qx::test
