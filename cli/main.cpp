// qxbooter-cli: programs the QX instrument from the command line. See README.md.

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/PortListing.h"
#include "cli/Run.h"
#include "serial/ErrorReporter.h"
#include "serial/PortList.h"
#include "serial/SignalPipe.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using qx::cli::CommandLine;
using qx::cli::Options;
using qx::cli::ResultFile;

void sayUsageError(const char* what) {
    std::fprintf(stderr, "qxbooter-cli: %s (see qxbooter-cli --help)\n", what);
}

#ifdef _WIN32
// The wide command line as UTF-8, which is how file names reach the loader here (argv is in the
// ANSI code page, where 固件 is "??").
std::vector<std::string> wideArguments() {
    std::vector<std::string> arguments;
    for (const QString& argument : QCoreApplication::arguments()) {
        arguments.push_back(argument.toStdString());
    }
    return arguments;
}
#endif

// Help, the version and the port list: answered without a run.
int answerWithoutRun(const CommandLine& commandLine) {
    if (commandLine.action != qx::cli::Action::ListPorts) {
        std::fputs(commandLine.text.c_str(), stdout);
        return 0;
    }
    const std::vector<qx::PortInfo> ports = qx::systemPortInfos();
    std::fputs(
        (commandLine.options.json ? qx::cli::portListJson(ports) : qx::cli::portListText(ports))
            .c_str(),
        stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : qx::cli::kOutputError;
}

// Opened before any port, so that a report that cannot be written stops the run before a unit is
// programmed without its record. None for a dry run, which programs nothing.
std::unique_ptr<ResultFile> openResultFile(const Options& options) {
    if (options.reportFile.empty() || options.dryRun) {
        return nullptr;
    }
    return std::make_unique<ResultFile>(options.reportFile);
}

// The run on the event loop, until it is done; its exit status.
int runStations(const Options& options, std::unique_ptr<ResultFile> results) {
    qx::cli::StdConsole console;
    qx::setErrorReporter([&console](const std::string& message) { console.message(message); });
#ifdef SIGHUP
    qx::SignalPipe interrupts({SIGINT, SIGTERM, SIGHUP});  // a hangup is a SIGTERM
#else
    qx::SignalPipe interrupts({SIGINT, SIGTERM});
#endif
    qx::cli::Run run(options, console);
    run.setResultFile(std::move(results));
    run.setJournal(qx::cli::isJournalStream(std::getenv("JOURNAL_STREAM"), 2));
    QObject::connect(&interrupts, &qx::SignalPipe::received, &run, &qx::cli::Run::interrupt);
    QObject::connect(&run, &qx::cli::Run::done, QCoreApplication::instance(),
                     &QCoreApplication::exit);
    QTimer::singleShot(0, &run, &qx::cli::Run::start);
    const int code = QCoreApplication::exec();
    qx::setErrorReporter({});
    return code;
}

int runCommandLine(int argc, char** argv) {
#ifdef _WIN32
    QCoreApplication app(argc, argv);
    const std::vector<std::string> arguments = wideArguments();
    ::SetConsoleOutputCP(CP_UTF8);  // the console shows UTF-8 as it is written
#else
    // The arguments' bytes as given: a file name need not be valid in any encoding.
    const std::vector<std::string> arguments(argv, argv + argc);
    QCoreApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("qxbooter-cli"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(qx::cli::kToolVersion));

    CommandLine commandLine;
    try {
        commandLine = qx::cli::parseCommandLine(arguments);
    } catch (const qx::cli::UsageError& e) {
        sayUsageError(e.what());
        return qx::cli::kUsageError;
    }
    if (commandLine.action != qx::cli::Action::Run) {
        return answerWithoutRun(commandLine);
    }

    // A closed pipe is an output error like any other (EPIPE), not the end of the process: the
    // download under way still completes.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::unique_ptr<ResultFile> results;
    try {
        results = openResultFile(commandLine.options);
    } catch (const std::exception& e) {
        sayUsageError(e.what());
        return qx::cli::kUsageError;
    }
    try {
        return runStations(commandLine.options, std::move(results));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qxbooter-cli: %s\n", e.what());
        return qx::cli::kTransferFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int code = runCommandLine(argc, argv);
    // Once everything has been said: the console and the application are gone.
    qx::cli::holdOwnConsoleWindow();
    return code;
}
