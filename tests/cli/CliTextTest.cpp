// The command line's parts that need neither a terminal nor a port: its options, its messages
// and its console output to streams that are not a terminal.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Events.h"
#include "cli/Messages.h"
#include "cli/Options.h"
#include "cli/PortIdentity.h"
#include "cli/Report.h"
#include "download/FilePath.h"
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

// Ports by their adapter, mixed with names, kept as given for each pass to match afresh; a
// pattern that cannot match anything is a usage error that says what is wrong with it.
TEST(CliOptions, PortsByIdentityStationAndTheListAsJson) {
    const Options o = parse({"-p", "usb:0403:6001", "-p", "/dev/ttyS0", "-p", "usb::A6003XYZ",
                             "--station", "line 2", "--all", "--count", "3"})
                          .options;
    EXPECT_EQ(o.ports, (std::vector<std::string>{"usb:0403:6001", "/dev/ttyS0", "usb::A6003XYZ"}));
    EXPECT_EQ(o.station, "line 2");
    EXPECT_EQ(o.count, 3);                     // a pattern may stand for any number of ports
    EXPECT_EQ(parse({}).options.station, "");  // the host's name, found when the record is made
    const CommandLine list = parse({"--list-ports", "--json"});
    EXPECT_EQ(list.action, Action::ListPorts);
    EXPECT_TRUE(list.options.json);
    EXPECT_NO_THROW(parse({"-p", "usb:0403"}));  // a vendor's every product
    for (const char* bad : {"usb:xyz:6001", "usb::", "usb:1:2:3:4"}) {
        SCOPED_TRACE(bad);
        try {
            parse({"-p", bad});
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("--port: '") + bad + "'", 0), 0u)
                << e.what();
        }
    }
    EXPECT_THROW(parse({"--station", ""}), UsageError);
}

// Qt's --help-all would only add its QML debugger's option, which this program does not take:
// it is not offered, and as any unknown option it stops the run before a port is touched.
TEST(CliOptions, HelpIsOfferedOnceAndHelpAllIsNot) {
    const CommandLine help = parse({"--help"});
    ASSERT_EQ(help.action, Action::Help);
    EXPECT_NE(help.text.find("-h, --help"), std::string::npos) << help.text;
    EXPECT_EQ(help.text.find("help-all"), std::string::npos) << help.text;
    EXPECT_EQ(parse({"-h"}).action, Action::Help);
    for (const QStringList& args :
         {QStringList{"--help-all"}, QStringList{"--help-all", "-y", "-p", "/dev/ttyUSB0"}}) {
        try {
            parse(args);
            ADD_FAILURE() << args.join(' ').toStdString() << " was accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown option 'help-all'.");
        }
    }
}

// --watch searches until stopped and takes every unit that comes: a time-out or a number of
// units cannot apply, and saying "--count needs --all" would be wrong (--watch implies it).
TEST(CliOptions, WatchRefusesWhatCannotApplyToItAndSaysWhy) {
    const std::string noCount =
        "--count and --watch exclude each other: --watch programs every unit that appears, "
        "however many, until stopped";
    const std::string noTimeout =
        "--search-timeout and --watch exclude each other: --watch searches until stopped";
    struct Case {
        QStringList args;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{"--watch"}, ""},
        {{"--watch", "--all", "--report", "r.jsonl", "--json"}, ""},
        {{"--all", "--count", "2", "--search-timeout", "5"}, ""},
        {{"--watch", "--count", "2"}, noCount},
        {{"--watch", "--all", "--count", "2"}, noCount},
        {{"--count", "2", "--watch"}, noCount},
        {{"--watch", "--count", "x"}, noCount},
        {{"--watch", "--search-timeout", "10"}, noTimeout},
        {{"--watch", "--search-timeout", "0"}, noTimeout},
        {{"--search-timeout=5", "--all", "--watch"}, noTimeout},
        {{"--count", "2"}, "--count needs --all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        try {
            const Options o = parse(c.args).options;
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(o.all, true);
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// The options are checked in the order --help lists them, whatever their order on the line: a
// line with two faults is refused for the same one however it is written. A value given twice
// counts as the last one.
TEST(CliOptions, OfTwoFaultsTheOptionListedFirstIsSaid) {
    struct Case {
        QStringList args;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{"--marker", "x", "--flash", "a", "--no-flash"},
         "--flash and --no-flash exclude each other"},
        {{"--max-retries", "0", "-p", "a", "-p", ""}, "--port needs a port name"},
        {{"--max-retries", "0", "--watch", "--search-timeout", "3"},
         "--max-retries: '0' is not a whole number from 1 to 1000000"},
        {{"--watch", "--search-timeout", "x"},
         "--search-timeout: 'x' is not a number of seconds from 0 to 2000000"},
        {{"--station", "", "--report", ""}, "--report needs a file name"},
        {{"--marker", "5", "--marker", "x"}, "--marker: 'x' is not a whole number from 0 to 65535"},
        {{"--marker", "x", "--marker", "5"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        try {
            parse(c.args);
            EXPECT_EQ(c.error, "");
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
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
    // Kept from it by another program or a stale lock: no group can help.
    for (const auto kind : {SerialError::Kind::Busy, SerialError::Kind::StaleLock}) {
        EXPECT_EQ(
            openFailureMessage("/dev/ttyUSB0", SerialError("Cannot open", "/dev/ttyUSB0",
                                                           "in use by PID 7 (minicom)", kind)),
            "Cannot open /dev/ttyUSB0: in use by PID 7 (minicom)");
    }
    EXPECT_EQ(openFailureMessage("/dev/ttyS0", SerialError("Cannot open", "/dev/ttyS0",
                                                           "cannot run at 500000 baud",
                                                           SerialError::Kind::SpeedRefused)),
              "/dev/ttyS0: cannot run at 500000 baud; skipped");
}

// A search that found nothing ends with the one thing to check, after what it saw.
TEST(CliMessages, NotFoundEndsWithWhatToCheck) {
    const std::vector<std::string> none;
    const std::vector<std::string> two{"/dev/ttyUSB0", "/dev/ttyUSB1"};
    const std::string noPorts =
        "No serial ports found; gave up looking for the instrument after 30 s";
    const std::string silent =
        "The instrument did not answer on /dev/ttyUSB0, /dev/ttyUSB1 within 30 s";
    struct Case {
        std::vector<std::string> probed;
        NotFoundHint hint;
        std::string message;
    };
    const std::vector<Case> cases{
        {none, NotFoundHint::None, noPorts},
        {two, NotFoundHint::None, silent},
        {two, NotFoundHint::Line,
         silent + "; check that the instrument is on (reset it) and its cable plugged in; --trace "
                  "shows what the line carries"},
#ifdef Q_OS_LINUX
        {none, NotFoundHint::Adapter,
         noPorts + "; check that the adapter is plugged in and its driver loaded (dmesg shows it), "
                   "and that brltty has not taken it (it claims CH340 and CP210x adapters)"},
        {two, NotFoundHint::Permission,
         silent + "; add yourself to the dialout group: sudo usermod -aG dialout $USER, then log "
                  "in again"},
#elif defined(_WIN32)
        {none, NotFoundHint::Adapter,
         noPorts + "; check that the adapter is plugged in and its driver installed (Device "
                   "Manager lists it under Ports)"},
        {two, NotFoundHint::Permission, silent},  // no right to grant there: nothing to say
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(notFoundMessage(c.probed, 30000, c.hint), c.message);
    }
}

// --watch's line for each unit, as the journal gets it and as anyone else does.
TEST(CliMessages, AUnitsResultIsOneLine) {
    StationResult programmed;
    programmed.outcome = DownloadEnd::Programmed;
    programmed.version = 30;
    programmed.seconds = 3.4449;
    StationResult lost;
    lost.outcome = DownloadEnd::Lost;
    lost.error = "Lost the connection to /dev/ttyUSB0: the device was disconnected or closed";
    StationResult interrupted;
    interrupted.outcome = DownloadEnd::Interrupted;
    interrupted.error = "Interrupted";
    interrupted.byRun = true;
    struct Case {
        const StationResult& result;
        bool journal;
        std::string line;
    };
    const std::vector<Case> cases{
        {programmed, false, "/dev/ttyUSB0: Version 3.0 Programmed in 3.4 s"},
        {programmed, true, "<6>/dev/ttyUSB0: Version 3.0 Programmed in 3.4 s"},
        {lost, false, "/dev/ttyUSB0: failed: " + *lost.error},
        {lost, true, "<3>/dev/ttyUSB0: failed: " + *lost.error},
        {interrupted, true, "<3>/dev/ttyUSB0: failed: Interrupted"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unitLine("/dev/ttyUSB0", c.result, c.journal), c.line);
    }
    EXPECT_EQ(unitLine("/dev/slot\xFF", programmed, false).rfind("/dev/slot\\xFF: ", 0), 0u);
}

#ifndef _WIN32
// JOURNAL_STREAM names the journal's stream by device and inode; standard error redirected
// elsewhere (to a file, by a script the service runs) is not the journal, whatever it inherited.
TEST(CliMessages, TheJournalIsTheStreamJournalStreamNames) {
    std::FILE* ours = std::tmpfile();
    std::FILE* other = std::tmpfile();
    ASSERT_TRUE(ours != nullptr && other != nullptr);
    const auto name = [](std::FILE* file) {
        struct stat st {};
        ::fstat(::fileno(file), &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    struct Case {
        const char* what;
        const char* value;
        bool journal;
    };
    const std::string same = name(ours);
    const std::string another = name(other);
    const std::string trailing = same + "x";
    const Case cases[] = {
        {"unset", nullptr, false},           {"empty", "", false},
        {"this stream", same.c_str(), true}, {"another file", another.c_str(), false},
        {"not a pair", "12345", false},      {"trailing bytes", trailing.c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isJournalStream(c.value, ::fileno(ours)), c.journal);
    }
    std::fclose(ours);
    std::fclose(other);
}
#endif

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

// The percentages a bar drawn in place showed, in order, with "|" where a line ended.
std::string drawnPercents(const std::string& err) {
    std::string drawn;
    for (std::size_t at = 0; at < err.size(); ++at) {
        if (err[at] == '\n') {
            drawn += "|";
        } else if (err[at] == '%') {
            std::size_t from = at;
            while (from > 0 && err[from - 1] >= '0' && err[from - 1] <= '9') {
                --from;
            }
            drawn +=
                (drawn.empty() || drawn.back() == '|' ? "" : " ") + err.substr(from, at - from);
        }
    }
    return drawn;
}

// A download that moves a page every few milliseconds is drawn at a human pace; the state a
// line printed above the bar, or the end, finds is drawn as it is, never an older one.
TEST(CliConsole, OnATerminalTheBarIsRedrawnTenTimesASecondAndEndsAsItStands) {
    struct Change {
        std::int64_t ms;
        int percent;  // -1: a message line
    };
    struct Case {
        const char* what;
        std::vector<Change> changes;
        const char* drawn;
    };
    std::vector<Change> steady;
    for (int percent = 0; percent <= 100; ++percent) {
        steady.push_back({5 * percent, percent});
    }
    const Case cases[] = {
        {"a page every 5 ms", steady, "0 20 40 60 80 100|"},
        {"a line printed while a state is owed",
         {{0, 0}, {10, 1}, {20, -1}, {30, 2}, {40, 3}},
         "0 1||100|"},
        {"a stall after an owed state", {{0, 0}, {10, 7}, {5000, 8}}, "0 8 100|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleOutput streams;
        {
            StdConsole console(streams.out(), streams.err(), true);
            std::int64_t now = 0;
            console.setClock([&now] { return now; });
            for (const Change& change : c.changes) {
                now = change.ms;
                if (change.percent < 0) {
                    console.message("M");
                } else {
                    console.progress("Programming Flash", change.percent);
                }
            }
            console.result("Version 3.0 Programmed");
        }
        EXPECT_EQ(drawnPercents(streams.errText()), c.drawn) << streams.errText();
    }
}

// Several ports' rows: at most ten drawings a second for all of them; a new port, a new status
// and 100 % are drawn at once, and the result finds the rows as they stand.
TEST(CliConsole, OnATerminalRowsAreRedrawnTenTimesASecond) {
    ConsoleOutput streams;
    {
        StdConsole console(streams.out(), streams.err(), true);
        std::int64_t now = 0;
        console.setClock([&now] { return now; });
        for (int percent = 0; percent < 100; ++percent, now += 2) {
            console.portProgress("COM4", "Programming Flash", percent);
            console.portProgress("COM5", "Programming Flash", percent / 2);
        }
        console.portProgress("COM4", "Programming Flash", 100);
        now += 2;
        console.portProgress("COM5", "Programming Flash", 51);
        console.result("summary");
    }
    const std::string err = streams.errText();
    // Each drawing starts at the first row: COM4's row once per drawing.
    std::vector<std::string> drawings;
    for (std::size_t at = err.find("\rCOM4"); at != std::string::npos;
         at = err.find("\rCOM4", at + 1)) {
        drawings.push_back(err.substr(at, err.find("\rCOM4", at + 1) - at));
    }
    // At 0 ms, COM5's new row, 100 ms; COM4 at 100 %; the result's, with COM5 as it stands.
    ASSERT_EQ(drawings.size(), 5u) << err;
    EXPECT_NE(drawings[3].find("COM4  Programming Flash  [##############################] 100%"),
              std::string::npos)
        << drawings[3];
    EXPECT_NE(drawings[4].find("COM5  Programming Flash  [###############...............]  51%"),
              std::string::npos)
        << drawings[4];
    EXPECT_EQ(streams.outText(), "summary\n");
}

// On Windows a port is named as the registry lists it, however it was given; COM4, com4 and
// \\.\COM4 are one port. Elsewhere a name is kept as given.
TEST(CliPorts, APortIsNamedAsListedNeverAsOpened) {
#ifdef _WIN32
    const std::string opened = R"(\\.\COM7)";
    EXPECT_EQ(distinctPorts({"com4", R"(\\.\COM4)", "COM4", "//./com4", "COM5", "com7"}),
              (std::vector<std::string>{"COM4", "COM5", "COM7"}));
    const std::string shown = "COM7";
#else
    const std::string opened = "/dev/ttyUSB7";
    EXPECT_EQ(distinctPorts({"pts/9999", "/dev/pts/9999", "/dev/ttyUSB7"}),
              (std::vector<std::string>{"pts/9999", "/dev/ttyUSB7"}));
    const std::string shown = opened;
#endif
    EXPECT_EQ(shownPort(opened), shown);
    EXPECT_EQ(std::string(SerialError("Cannot write to", opened, "Broken pipe").what()),
              "Cannot write to " + shown + ": Broken pipe");
    EXPECT_EQ(openFailureMessage(opened, SerialError("Cannot open", opened, "Busy")),
              "Cannot open " + shown + ": Busy");
    EXPECT_EQ(notFoundMessage({opened, opened}, 1500),
              "The instrument did not answer on " + shown + ", " + shown + " within 1.5 s");
    ConsoleOutput streams;
    {
        StdConsole console(streams.out(), streams.err(), false);
        TextReport report(console, true);
        report.found(opened);
        report.unexpected(opened, "Unexpected Response X");
    }
    EXPECT_EQ(streams.errText(),
              "Found the instrument on " + shown + "\n" + shown + ": Unexpected Response X\n");
}

// On Windows a console names the keys, not signals it cannot send.
TEST(CliOptions, HelpNamesWhatStopsAWatchOnThisSystem) {
    const std::string help = parse({"--help"}).text;
    EXPECT_NE(help.find(std::string("until ") + kStopWords + "."), std::string::npos) << help;
#ifdef _WIN32
    EXPECT_EQ(std::string(kStopWords), "Ctrl+C or Ctrl+Break");
    EXPECT_EQ(help.find("SIGTERM"), std::string::npos) << help;
#else
    EXPECT_EQ(std::string(kStopWords), "Ctrl-C or SIGTERM");
#endif
}

// A script reads LF-ended lines on every system: on a stream opened in text mode too, where
// Windows would put CR before each LF.
TEST(CliJson, LinesEndInALineFeedOnAStreamInTextMode) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("events.json")).toStdString();
    std::FILE* out = openFile(path, "w");
    ASSERT_NE(out, nullptr);
    {
        JsonEvents events(out);
        events.found("COM7");
        events.done(0, 1, 0);
        EXPECT_FALSE(events.error());
    }
    std::fclose(out);
    std::ifstream in(filePath(path), std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written,
              "{\"event\":\"found\",\"schema\":1,\"port\":\"COM7\"}\n"
              "{\"event\":\"done\",\"schema\":1,\"exit\":0,\"programmed\":1,\"failed\":0}\n");
}

}  // namespace
}  // namespace qx::cli
