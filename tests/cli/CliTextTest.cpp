// The command line's parts that need neither a terminal nor a port: its options, its messages
// and its console output to streams that are not a terminal.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/Messages.h"
#include "tests/cli/ConsoleOutput.h"

namespace qx::cli {
namespace {

using test::ConsoleOutput;
using test::feedDownload;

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

TEST(CliConsole, WithoutATerminalPrintsALineAtEachNewTenPercent) {
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "told" : "a file, found by itself");
        ConsoleOutput streams;
        {
            auto console = told ? std::make_unique<StdConsole>(streams.out(), streams.err(), false)
                                : std::make_unique<StdConsole>(streams.out(), streams.err());
            feedDownload(*console);
        }
        EXPECT_EQ(streams.errText(),
                  "Programming Flash 0%\nProgramming Flash 33%\nProgramming Flash 67%\n"
                  "Programming EEPROM 0%\nUnexpected Response X\n"
                  "Programming EEPROM 50%\n");
        EXPECT_EQ(streams.outText(), "Version 3.0 Programmed\n");
    }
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

}  // namespace
}  // namespace qx::cli
