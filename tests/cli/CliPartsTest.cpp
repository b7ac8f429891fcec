// The command line's parts in-process that need a terminal or a port: the bar on a
// terminal, and a whole run through the library as the soak test and the benchmark use it. The
// rest is in CliTextTest.cpp.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/Run.h"
#include "testkit/PtyPair.h"
#include "tests/cli/ConsoleOutput.h"
#include "tests/support/FarEnd.h"
#include "tests/support/FilePermissions.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx::cli {
namespace {

using test::ConsoleOutput;
using test::feedDownload;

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

TEST(CliRun, ProgramsThroughTheLibraryAsTheExecutableDoes) {
    test::SimulatedInstrument device;
    Options options;
    options.ports = {device.path()};
    options.yes = true;
    options.flashFile = QX_SAMPLES "/QX.hex";
    options.eepromFile = QX_SAMPLES "/QX.eep";
    RecordingConsole console;
    qx::cli::Run session(options, console);
    int signalled = -1;
    QObject::connect(&session, &qx::cli::Run::done, [&](int code) { signalled = code; });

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
TEST(CliRun, SaysOnceWhenNoneOfTheSystemsPortsMayBeOpened) {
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
        qx::cli::Run session(options, console);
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
