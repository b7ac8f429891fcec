#include "tests/cli/CliProcess.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/support/WaitUntil.h"

namespace qx::test {

std::vector<std::string> Outcome::errLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Process::Process(const QString& program, const QStringList& arguments, const QString& workingDir) {
    if (!workingDir.isEmpty()) {
        process_.setWorkingDirectory(workingDir);
    }
    process_.start(program, arguments);
    process_.waitForStarted();
}

Process::~Process() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished();
    }
}

void Process::write(const std::string& text) {
    process_.write(text.data(), static_cast<qint64>(text.size()));
}

void Process::closeInput() {
    process_.closeWriteChannel();
}

void Process::signal(int number) {
    ::kill(static_cast<pid_t>(process_.processId()), number);
}

long Process::peakResidentKb() const {
    std::ifstream status("/proc/" + std::to_string(process_.processId()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::string Process::errSoFar() {
    err_ += process_.readAllStandardError().toStdString();
    return err_;
}

Outcome Process::wait(int deadlineMs) {
    Outcome outcome;
    outcome.finished =
        waitUntil([this] { return process_.state() == QProcess::NotRunning; }, deadlineMs);
    if (!outcome.finished) {
        process_.kill();
        process_.waitForFinished();
    } else if (process_.exitStatus() == QProcess::NormalExit) {
        outcome.exitCode = process_.exitCode();
    }
    outcome.out = process_.readAllStandardOutput().toStdString();
    outcome.err = errSoFar();
    return outcome;
}

Outcome runCli(const QStringList& arguments, const QString& workingDir, int deadlineMs) {
    Process cli(QStringLiteral(QXBOOTER_CLI_PATH), arguments, workingDir);
    cli.closeInput();
    return cli.wait(deadlineMs);
}

}  // namespace qx::test
