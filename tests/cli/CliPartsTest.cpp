// The command line's parts in-process: options, console output, messages, and a whole run
// through the library as the soak test and the benchmark use it.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/Session.h"
#include "cli/SignalPipe.h"
#include "testkit/PtyPair.h"
#include "tests/support/FarEnd.h"
#include "tests/support/FilePermissions.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx::cli {
namespace {

CommandLine parse(const QStringList& args) {
    return parseCommandLine(QStringList{"qxbooter-cli"} << args);
}

TEST(CliOptions, DefaultsAreTheDesktopProgramsChoices) {
    const Options o = parse({}).options;
    EXPECT_TRUE(o.ports.empty());
    EXPECT_EQ(o.flashFile, "QX.hex");
    EXPECT_TRUE(o.withFlash);
    EXPECT_EQ(o.eepromFile, "QX.eep");
    EXPECT_EQ(o.marker, 1);
    EXPECT_FALSE(o.sendBoot || o.yes || o.dryRun || o.trace);
    EXPECT_EQ(o.searchTimeoutMs, 30000);
    EXPECT_EQ(o.maxRetries, 25);
}

TEST(CliOptions, ReadsEveryOption) {
    const CommandLine c = parse({"-p", "/dev/b", "--port", "/dev/a", "-p", "/dev/c", "--no-flash",
                                 "-e", "x.eep", "--marker", "0xBEEF", "--send-boot", "-y",
                                 "--search-timeout", "0.25", "--max-retries", "3", "--trace"});
    ASSERT_EQ(c.action, Action::Run);
    const Options& o = c.options;
    EXPECT_EQ(o.ports, (std::vector<std::string>{"/dev/b", "/dev/a", "/dev/c"}));  // as given
    EXPECT_FALSE(o.withFlash);
    EXPECT_EQ(o.eepromFile, "x.eep");
    EXPECT_EQ(o.marker, 0xBEEF);
    EXPECT_TRUE(o.sendBoot && o.yes && o.trace);
    EXPECT_EQ(o.searchTimeoutMs, 250);
    EXPECT_EQ(o.maxRetries, 3);

    EXPECT_EQ(parse({"--search-timeout", "0"}).options.searchTimeoutMs, 0);  // for ever
    EXPECT_EQ(parse({"--marker", "65535"}).options.marker, 65535);
    EXPECT_EQ(parse({"--list-ports"}).action, Action::ListPorts);
    EXPECT_THROW(parse({"--marker", "65536"}), UsageError);
    EXPECT_THROW(parse({"--max-retries", "1.5"}), UsageError);
    EXPECT_THROW(parse({"-f", ""}), UsageError);
}

TEST(CliMessages, APortWeMayNotOpenSaysHowToGetAccess) {
    EXPECT_EQ(openFailureMessage("/dev/ttyUSB0", SerialError("Cannot open", "/dev/ttyUSB0",
                                                             "No such file or directory")),
              "Cannot open /dev/ttyUSB0: No such file or directory");
#ifdef Q_OS_LINUX
    EXPECT_EQ(openFailureMessage("/dev/ttyUSB0",
                                 SerialError("Cannot open", "/dev/ttyUSB0", "Permission denied",
                                             SerialError::Kind::Permission)),
              "Cannot open /dev/ttyUSB0: Permission denied; add yourself to the dialout group: "
              "sudo usermod -aG dialout $USER, then log in again");
#endif
}

// The files are read outside the event loop, where the signal pipe is not read: there a
// signal ends the process at once, and afterwards the handlers before are back.
TEST(CliSignals, WhileTheFilesAreReadASignalEndsTheRunAtOnce) {
    for (const int signal : {SIGINT, SIGTERM}) {
        for (const bool reading : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (reading ? " while reading" : " after"));
            int err[2];
            ASSERT_EQ(::pipe(err), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::dup2(err[1], STDERR_FILENO);
                ::signal(signal, SIG_IGN);  // what was there before
                {
                    const ExitOnSignal interruptible(kTransferFailed);
                    if (reading) {
                        ::raise(signal);
                    }
                }
                ::raise(signal);
                ::_exit(0);
            }
            ::close(err[1]);
            std::string text;
            char buffer[64];
            for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(err[0]);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), reading ? kTransferFailed : 0);
            EXPECT_EQ(text, reading ? "Interrupted\n" : "");
        }
    }
}

TEST(CliOptions, FileNamesKeepTheirBytes) {
    const std::string name = "fw\xFF\xFE.hex";
    const Options o =
        parseCommandLine(std::vector<std::string>{"qxbooter-cli", "-f", name, "--eeprom=\xE9.eep"})
            .options;
    EXPECT_EQ(o.flashFile, name);
    EXPECT_EQ(o.eepromFile, "\xE9.eep");
    EXPECT_EQ(parse({"-e", "Pr\u00FCfung.eep"}).options.eepromFile,
              "Pr\xC3\xBC"
              "fung.eep");
}

// A console on memory streams.
class ConsoleOutput {
  public:
    ConsoleOutput()
        : out_(open_memstream(&outText_, &outSize_)), err_(open_memstream(&errText_, &errSize_)) {}
    ~ConsoleOutput() {
        close();
        std::free(outText_);
        std::free(errText_);
    }
    std::FILE* out() { return out_; }
    std::FILE* err() { return err_; }
    std::string outText() {
        std::fflush(out_);
        return std::string(outText_, outSize_);
    }
    std::string errText() {
        std::fflush(err_);
        return std::string(errText_, errSize_);
    }

  private:
    void close() {
        std::fclose(out_);
        std::fclose(err_);
    }
    char* outText_ = nullptr;
    std::size_t outSize_ = 0;
    char* errText_ = nullptr;
    std::size_t errSize_ = 0;
    std::FILE* out_;
    std::FILE* err_;
};

void feedDownload(Console& console) {
    for (int percent : {0, 0, 5, 9, 33, 33, 67}) {
        console.progress("Programming Flash", percent);
    }
    console.progress("Programming EEPROM", 0);
    console.message("Unexpected Response X");
    console.progress("Programming EEPROM", 50);
    console.result("Version 3.0 Programmed");
}

TEST(CliConsole, WithoutATerminalPrintsALineAtEachNewTenPercent) {
    ConsoleOutput streams;
    StdConsole console(streams.out(), streams.err(), false);
    feedDownload(console);
    EXPECT_EQ(streams.errText(),
              "Programming Flash 0%\nProgramming Flash 33%\nProgramming Flash 67%\n"
              "Programming EEPROM 0%\nUnexpected Response X\n"
              "Programming EEPROM 50%\n");
    EXPECT_EQ(streams.outText(), "Version 3.0 Programmed\n");
}

TEST(CliConsole, OnATerminalRedrawsOneBarPerPhase) {
    ConsoleOutput streams;
    StdConsole console(streams.out(), streams.err(), true);
    feedDownload(console);
    const std::string err = streams.errText();
    // Each phase's bar stays on its own line, full once the next phase begins; a message breaks
    // the bar, which is drawn again; the result completes the last bar first.
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = err.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string line = err.substr(from, nl - from);
        lines.push_back(line.substr(line.rfind('\r') + 1));
    }
    EXPECT_EQ(from, err.size());  // ends with a line break
    ASSERT_EQ(lines.size(), 4u) << err;
    EXPECT_EQ(lines[0].rfind("Programming Flash", 0), 0u);
    EXPECT_NE(lines[0].find("100%"), std::string::npos);
    EXPECT_NE(lines[1].find("0%"), std::string::npos);
    EXPECT_EQ(lines[2], "Unexpected Response X");
    EXPECT_EQ(lines[3].rfind("Programming EEPROM", 0), 0u);
    EXPECT_NE(lines[3].find("100%"), std::string::npos);
    EXPECT_EQ(streams.outText(), "Version 3.0 Programmed\n");
}

std::string numbered(const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);  // not prefix + to_string: GCC 12 -O3 warns -Wrestrict on it
    return name;
}

TEST(CliConsole, ARunOfUnexpectedRepliesIsPrintedOnceAndCounted) {
    ConsoleOutput streams;
    {
        StdConsole console(streams.out(), streams.err(), false);
        for (int i = 0; i < 5; ++i) {
            console.unexpected("X");
        }
        console.trace("T");  // neither a trace line nor progress breaks the run
        console.progress("Programming Flash", 0);
        console.unexpected("Y");
        console.unexpected("Y");
        console.message("M");
        console.unexpected("Y");  // a new run after the message
        for (int i = 0; i < 10; ++i) {
            console.unexpected(numbered("Z", i));
        }
        console.result("R");
        console.unexpected("Z0");
        console.unexpected("Z1");
    }  // the count still owed is printed at the end
    std::string shownZ;
    for (int i = 0; i < StdConsole::kUnexpectedShown - 3; ++i) {
        shownZ += numbered("Z", i) + "\n";
    }
    EXPECT_EQ(streams.errText(),
              "X\nT\nProgramming Flash 0%\n... and 4 more unexpected replies\nY\n"
              "... and 1 more unexpected reply\nM\nY\n" +
                  shownZ +
                  "... and 3 more unexpected replies\n"
                  "... and 2 more unexpected replies\n");
    EXPECT_EQ(streams.outText(), "R\n");
}

// What the far end of a pty has been sent so far.
std::string drainPty(testkit::PtyPair& pty) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pty.masterFd(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(CliConsole, TheBarFitsTheTerminalsWidth) {
    struct Case {
        unsigned short columns;  // 0: a terminal that does not tell, taken as 80
        bool bar;
    };
    for (const Case& c : {Case{80, true}, Case{40, true}, Case{20, false}, Case{0, true}}) {
        SCOPED_TRACE(c.columns);
        testkit::PtyPair pty;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = c.columns;
        ASSERT_EQ(::ioctl(pty.masterFd(), TIOCSWINSZ, &size), 0);
        std::FILE* err = ::fdopen(::dup(pty.slaveFd()), "w");
        ASSERT_NE(err, nullptr);
        ConsoleOutput streams;
        {
            StdConsole console(streams.out(), err);  // finds the terminal by itself
            feedDownload(console);
        }
        std::fclose(err);

        // Every drawing of the bar (from a CR to the next CR or LF) stays short of the last
        // column, where it would wrap, and still shows the status and the percentage.
        const std::size_t room = (c.columns == 0 ? 80u : c.columns) - 1u;
        const std::string drawn = drainPty(pty);
        int bars = 0;
        std::size_t from = 0;
        while ((from = drawn.find('\r', from)) != std::string::npos) {
            const std::size_t end = drawn.find_first_of("\r\n", from + 1);
            ASSERT_NE(end, std::string::npos) << drawn;
            const std::string bar = drawn.substr(from + 1, end - from - 1);
            EXPECT_LE(bar.size(), room) << bar;
            EXPECT_EQ(bar.rfind("Programming", 0), 0u) << bar;
            EXPECT_NE(bar.find('%'), std::string::npos) << bar;
            EXPECT_EQ(bar.find('[') != std::string::npos, c.bar) << bar;
            ++bars;
            from = end;
        }
        EXPECT_GE(bars, 5);
        EXPECT_NE(drawn.find("\nUnexpected Response X\n"), std::string::npos) << drawn;
    }
}

// What a run tells its watcher, kept.
class RecordingConsole : public Console {
  public:
    void result(const std::string& line) override { results.push_back(line); }
    void message(const std::string& line) override { messages.push_back(line); }
    void progress(const std::string&, int) override { ++progressCalls; }
    void trace(const std::string&) override {}

    std::vector<std::string> results;
    std::vector<std::string> messages;
    int progressCalls = 0;
};

TEST(CliSession, ProgramsThroughTheLibraryAsTheExecutableDoes) {
    test::SimulatedInstrument device;
    Options options;
    options.ports = {device.path()};
    options.yes = true;
    options.flashFile = QX_SAMPLES "/QX.hex";
    options.eepromFile = QX_SAMPLES "/QX.eep";
    RecordingConsole console;
    Session session(options, console);
    int signalled = -1;
    QObject::connect(&session, &Session::done, [&](int code) { signalled = code; });

    session.start();
    ASSERT_TRUE(test::waitUntil([&] { return signalled != -1; }));

    EXPECT_EQ(signalled, kProgrammed);
    EXPECT_EQ(session.exitCode(), kProgrammed);
    EXPECT_TRUE(session.machine().succeeded());
    EXPECT_EQ(session.foundPort(), device.path());
    EXPECT_EQ(console.results, std::vector<std::string>{"Version 3.0 Programmed"});
    EXPECT_GT(console.progressCalls, 0);
    EXPECT_EQ(device.model().flashPagesWritten(), session.machine().FlashPages);
    EXPECT_EQ(device.model().eepromPagesWritten(), session.machine().EepromPages);
    EXPECT_TRUE(device.model().violations().empty());
}

#ifdef __linux__
TEST(CliSession, SaysOnceWhenNoneOfTheSystemsPortsMayBeOpened) {
    testkit::PtyPair forbidden;  // a terminal we have no permission for
    ASSERT_EQ(::chmod(forbidden.slavePath().c_str(), 0), 0);
    test::FarEnd silent;  // one we may open; it never answers
    const std::string hint =
        ": Permission denied; add yourself to the dialout group: sudo usermod -aG dialout "
        "$USER, then log in again";
    struct Case {
        const char* name;
        std::vector<std::string> ports;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases{
        {"no port could be opened",
         {forbidden.slavePath()},
         {"Cannot open " + forbidden.slavePath() + hint,
          "The instrument did not answer on " + forbidden.slavePath() + " within 1 s"}},
        {"another port could",
         {forbidden.slavePath(), silent.path()},
         {"The instrument did not answer on " + forbidden.slavePath() + ", " + silent.path() +
          " within 1 s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;  // no port named: the system's list, several passes over it
        options.yes = true;
        options.searchTimeoutMs = 1000;
        options.flashFile = QX_SAMPLES "/QX.hex";
        options.eepromFile = QX_SAMPLES "/QX.eep";
        RecordingConsole console;
        Session session(options, console);
        session.setSystemPorts([&] { return c.ports; });
        const test::UnderFilePermissions asAUser;

        session.start();
        ASSERT_TRUE(test::waitUntil([&] { return session.isDone(); }));
        EXPECT_EQ(session.exitCode(), kNotFound);
        EXPECT_EQ(console.messages, c.messages);
    }
}
#endif

}  // namespace
}  // namespace qx::cli
