// The station as a service: in --watch each unit's result is one line on standard error, with
// its syslog priority when standard error is the journal, as a systemd service has it.

#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "download/HexImage.h"
#include "link/Geometry.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/SimulatedInstrument.h"

namespace qx {
namespace {

using test::kEep;
using test::kHex;
using test::Outcome;
using test::Process;
using test::qs;
using test::SimulatedInstrument;

bool programmedOnce(SimulatedInstrument& unit) {
    const HexImage flash = loadHex(QX_SAMPLES "/QX.hex", kFlashSize, kFlashPageSize);
    return unit.model().downloadEnded() && unit.model().violations().empty() &&
           Bytes(unit.model().flash().begin(), unit.model().flash().end()) == flash.bytes;
}

std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return found;
}

// One unit programmed, one whose boot loader stays silent, on a station stopped by SIGTERM as
// systemd stops a service. The program is started by a shell that sets JOURNAL_STREAM as the
// case says: to its standard error's device and inode (the journal, as systemd hands it over),
// to another stream's (a value inherited by a program whose errors go elsewhere), or not at all.
TEST(StationLines, EachUnitIsOneLineWithItsPriorityForTheJournal) {
    struct Case {
        const char* what;
        const char* setUp;
        bool journal;
    };
    const Case cases[] = {
        {"not a service", "unset JOURNAL_STREAM", false},
        {"the journal", "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2)", true},
        {"another stream", "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedInstrument good;
        sim::Faults mute;
        mute.silence = 1.0;  // its boot loader never answers: the first page runs out of retries
        SimulatedInstrument bad(mute);
        Process run(QStringLiteral("/bin/sh"),
                    {"-c", QString::fromLatin1(c.setUp) + "; exec \"$0\" \"$@\"",
                     QStringLiteral(QXBOOTER_CLI_PATH), "--watch", "--max-retries", "1", "-p",
                     qs(good.path()), "-p", qs(bad.path()), "-f", kHex, "-e", kEep});
        bool stopped = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!stopped && good.model().downloadEnded() &&
                run.errSoFar().find(bad.path() + ": failed: ") != std::string::npos) {
                stopped = true;
                run.signal(SIGTERM);
            }
        });
        poll.start(5);
        const Outcome r = run.wait(30000);
        ASSERT_TRUE(r.finished && stopped) << r.err;
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_TRUE(programmedOnce(good));
        EXPECT_EQ(bad.model().flashPagesWritten(), 0);

        const std::vector<std::string> lines = r.errLines();
        const std::string info = c.journal ? "<6>" : "";
        const std::string err = c.journal ? "<3>" : "";
        const std::vector<std::string> goods = linesWith(lines, good.path() + ": Version");
        ASSERT_EQ(goods.size(), 1u) << r.err;
        EXPECT_TRUE(std::regex_match(
            goods[0],
            std::regex(info + good.path() + ": Version 3\\.0 Programmed in \\d+\\.\\d s")))
            << goods[0];
        // The failure is told once, in its unit's line.
        const std::vector<std::string> failures = linesWith(lines, "was still refused");
        ASSERT_EQ(failures.size(), 1u) << r.err;
        EXPECT_EQ(failures[0].rfind(err + bad.path() + ": failed: Flash page 1 of ", 0), 0u)
            << failures[0];
        // No other line claims a priority.
        EXPECT_EQ(linesWith(lines, "<").size(), c.journal ? 2u : 0u) << r.err;
    }
}

}  // namespace
}  // namespace qx
