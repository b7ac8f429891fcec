// The production station as the field treats it: slots are symlinks the test points at a unit
// and away again (a cable pulled, a unit plugged in), one device under two names, a port that
// is missing first in the list, units that stay attached after their download, output that
// cannot be written. Every count is checked against what the far ends received.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Report.h"
#include "download/HexImage.h"
#include "link/Frames.h"
#include "link/Geometry.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/FarEnd.h"
#include "tests/support/SimulatedInstrument.h"

namespace qx {
namespace {

using test::kEep;
using test::kHex;
using test::Outcome;
using test::Process;
using test::qs;
using test::SimulatedInstrument;

std::vector<QJsonObject> events(const std::string& out, const char* name) {
    std::vector<QJsonObject> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        EXPECT_FALSE(e.isEmpty()) << line;
        if (e["event"].toString() == name) {
            found.push_back(e);
        }
    }
    return found;
}

// A slot on the bench: a name that points at whatever unit is plugged in, or at nothing.
class Slot {
  public:
    Slot(const QTemporaryDir& dir, const char* name) : path_(dir.filePath(name).toStdString()) {}
    const std::string& path() const { return path_; }
    void plug(const std::string& device) {
        const std::string next = path_ + ".next";
        ::unlink(next.c_str());
        ASSERT_EQ(::symlink(device.c_str(), next.c_str()), 0);
        ASSERT_EQ(::rename(next.c_str(), path_.c_str()), 0);  // at once, as a device appears
    }

  private:
    std::string path_;
};

// Runs `then` once `when` holds, checked from the event loop while the run goes on.
class Once {
  public:
    Once(std::function<bool()> when, std::function<void()> then)
        : when_(std::move(when)), then_(std::move(then)) {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            if (!done_ && when_()) {
                done_ = true;
                poll_.stop();
                then_();
            }
        });
        poll_.start(5);
    }
    bool done() const { return done_; }

  private:
    std::function<bool()> when_;
    std::function<void()> then_;
    QTimer poll_;
    bool done_ = false;
};

bool programmedOnce(SimulatedInstrument& unit) {
    const HexImage flash = loadHex(QX_SAMPLES "/QX.hex", kFlashSize, kFlashPageSize);
    return unit.model().downloadEnded() && unit.model().violations().empty() &&
           Bytes(unit.model().flash().begin(), unit.model().flash().end()) == flash.bytes;
}

// The probe bytes a unit got before its 'Z': one a pass, never two in a row from one pass.
std::size_t probesBeforeBoot(const Bytes& received) {
    const auto boot = std::find(received.begin(), received.end(), kBootByte);
    return static_cast<std::size_t>(std::count(received.begin(), boot, kProbeByte));
}

Outcome cli(QStringList args) {
    return test::runCli(args << "-f" << kHex << "-e" << kEep, {}, 20000);
}

TEST(Field, OneDeviceUnderTwoNamesIsOneStationProbedOnce) {
    QTemporaryDir dir;
    Slot link(dir, "link");
    struct Case {
        const char* name;
        QStringList args;
    };
    const Case cases[] = {
        {"one instrument", {"-y", "--json"}},
        {"the production line", {"--all", "-y", "--json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedInstrument fresh;
        link.plug(fresh.path());
        const std::string slash = "/dev/" + fresh.path().substr(std::string("/dev/").size() - 1);
        const Outcome r = cli(QStringList(c.args) << "-p" << qs(fresh.path()) << "-p"
                                                  << qs(link.path()) << "-p" << qs(slash));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(programmedOnce(fresh));
        // One 'N', one 'Z', then frames: no second probe through an alias.
        ASSERT_GE(fresh.received().size(), 3u);
        EXPECT_EQ(fresh.received()[0], kProbeByte);
        EXPECT_EQ(fresh.received()[1], kBootByte);
        EXPECT_NE(fresh.received()[2], kProbeByte);
        const auto found = events(r.out, "found");
        ASSERT_EQ(found.size(), 1u) << r.out;
        EXPECT_EQ(found[0]["port"].toString(), qs(fresh.path()));  // the first name given
        EXPECT_EQ(events(r.out, "result").size(), 1u) << r.out;
        EXPECT_TRUE(events(r.out, "absent").empty()) << r.out;
    }
}

TEST(Field, AMissingPortFirstCostsTheOthersNothing) {
    struct Case {
        const char* name;
        QStringList args;
        bool toldMissing;  // after a first pass that found nothing, or by the line
    };
    const Case cases[] = {
        {"one instrument", {"-y", "--json"}, false},
        {"the production line", {"--all", "-y", "--json"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string missing = test::missingDevicePath();
        test::FarEnd silent;
        SimulatedInstrument unit;
        const Outcome r = cli(QStringList(c.args) << "-p" << qs(missing) << "-p"
                                                  << qs(silent.path()) << "-p" << qs(unit.path()));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(programmedOnce(unit));
        EXPECT_EQ(probesBeforeBoot(unit.received()), 1u);
        EXPECT_EQ(silent.received(), Bytes{kProbeByte});
        EXPECT_EQ(r.err.find("Cannot open " + missing + ": ") != std::string::npos, c.toldMissing)
            << r.err;
        const auto absent = events(r.out, "absent");
        ASSERT_EQ(absent.size(), 2u) << r.out;
        EXPECT_EQ(absent[0]["port"].toString(), qs(missing));
        EXPECT_EQ(absent[1]["port"].toString(), qs(silent.path()));
    }
}

// Pass after pass with nobody answering: a port that cannot be opened, listed first, must not
// shorten the others' windows (each gets one probe a pass, a pass at least 200 ms).
TEST(Field, AMissingPortFirstDoesNotHurryThePasses) {
    const std::string missing = test::missingDevicePath();
    test::FarEnd silent;
    const Outcome r =
        cli({"--all", "-y", "--search-timeout", "1", "-p", qs(missing), "-p", qs(silent.path())});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_GE(silent.received().size(), 2u);
    EXPECT_LE(silent.received().size(), 6u);  // 1 s of 200 ms passes, and the first at once
    EXPECT_EQ(silent.received(), Bytes(silent.received().size(), kProbeByte));
}

// --count: a unit pulled while it waits for the others no longer counts; plugged back, it is
// found afresh and counted once. The run ends with each port programmed once.
TEST(Field, AReplugWhileWaitingCountsOnce) {
    QTemporaryDir dir;
    Slot a(dir, "a");
    Slot b(dir, "b");
    auto first = std::make_unique<SimulatedInstrument>();
    a.plug(first->path());
    std::unique_ptr<SimulatedInstrument> again;
    std::unique_ptr<SimulatedInstrument> second;
    // Pulled once it waits in its boot loader; plugged back a moment later; then b fills.
    Once pull([&] { return first->model().inBootLoader(); },
              [&] {
                  first->hangUp();
                  again = std::make_unique<SimulatedInstrument>();
                  a.plug(again->path());
              });
    Once fill([&] { return again && again->model().inBootLoader(); },
              [&] {
                  second = std::make_unique<SimulatedInstrument>();
                  b.plug(second->path());
              });
    const Outcome r = cli({"--all", "--count", "2", "-y", "--json", "--search-timeout", "15", "-p",
                           qs(a.path()), "-p", qs(b.path())});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(pull.done() && fill.done());
    EXPECT_EQ(first->model().flashPagesWritten(), 0);
    EXPECT_TRUE(programmedOnce(*again));
    EXPECT_TRUE(programmedOnce(*second));
    const auto results = events(r.out, "result");
    ASSERT_EQ(results.size(), 2u) << r.out;
    EXPECT_NE(results[0]["port"], results[1]["port"]);
    const auto done = events(r.out, "done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["programmed"].toInt(), 2);
    EXPECT_EQ(done[0]["failed"].toInt(), 0);
    EXPECT_NE(r.err.find("Lost the connection to " + a.path()), std::string::npos) << r.err;
}

// --watch: a unit that still answers after its download is left alone; pulled and replaced,
// its slot programs the new one, while another slot fills. Stopped by SIGTERM.
TEST(Field, WatchProgramsEachUnitOnce) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        QTemporaryDir dir;
        Slot a(dir, "a");
        Slot b(dir, "b");
        auto first = std::make_unique<SimulatedInstrument>();
        a.plug(first->path());
        std::unique_ptr<SimulatedInstrument> next;
        std::unique_ptr<SimulatedInstrument> other;
        std::size_t afterDownload = 0;
        int pagesOnce = 0;
        Once ended([&] { return first->model().downloadEnded(); },
                   [&] {
                       afterDownload = first->received().size();
                       pagesOnce = first->model().flashPagesWritten();
                   });
        // Three more probes answered after its download: still there, and not taken again.
        Once replace(
            [&] {
                return ended.done() && std::count(first->received().begin() +
                                                      static_cast<std::ptrdiff_t>(afterDownload),
                                                  first->received().end(), kProbeByte) >= 3;
            },
            [&] {
                EXPECT_EQ(first->model().flashPagesWritten(), pagesOnce);
                first->hangUp();
                next = std::make_unique<SimulatedInstrument>();
                a.plug(next->path());
                other = std::make_unique<SimulatedInstrument>();
                b.plug(other->path());
            });
        QStringList args{"--watch", "-p", qs(a.path()), "-p", qs(b.path()), "-f", kHex, "-e", kEep};
        if (json) {
            args << "--json";
        }
        Process run(QStringLiteral(QXBOOTER_CLI_PATH), args);
        Once stop(
            [&] {
                return next && other && next->model().downloadEnded() &&
                       other->model().downloadEnded();
            },
            [&] { run.signal(SIGTERM); });
        const Outcome r = run.wait(30000);
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(replace.done() && stop.done());
        EXPECT_EQ(first->model().flashPagesWritten(), pagesOnce);
        EXPECT_TRUE(programmedOnce(*next));
        EXPECT_TRUE(programmedOnce(*other));
        if (json) {
            const auto results = events(r.out, "result");
            ASSERT_EQ(results.size(), 3u) << r.out;
            for (const QJsonObject& result : results) {
                EXPECT_TRUE(result["ok"].toBool());
            }
            EXPECT_EQ(events(r.out, "done")[0]["programmed"].toInt(), 3);
        } else {
            EXPECT_NE(r.err.find("3 programmed, 0 failed, 2 ports waiting"), std::string::npos)
                << r.err;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;  // heading + 3
        }
    }
}

// The slot is re-pointed at a new unit while the last unit's download is still failing (it went
// silent in its boot loader): once the old one has been missing from the name for three windows
// the new one is found, gets its 'Z' and is programmed. Each unit has its one record.
TEST(Field, AUnitSwappedInWhileTheLastDownloadFailsIsProgrammed) {
    QTemporaryDir dir;
    Slot slot(dir, "slot");
    sim::Faults mute;
    mute.silence = 1.0;  // its boot loader never answers: each page runs out of time
    SimulatedInstrument failing(mute);
    SimulatedInstrument next;
    slot.plug(failing.path());
    Once swap([&] { return failing.model().inBootLoader(); }, [&] { slot.plug(next.path()); });
    Process run(QStringLiteral(QXBOOTER_CLI_PATH), {"--watch", "--json", "--max-retries", "2", "-p",
                                                    qs(slot.path()), "-f", kHex, "-e", kEep});
    Once stop([&] { return next.model().downloadEnded(); }, [&] { run.signal(SIGTERM); });
    const Outcome r = run.wait(30000);
    ASSERT_TRUE(r.finished && swap.done() && stop.done()) << r.err;
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_TRUE(programmedOnce(next));
    EXPECT_EQ(failing.model().flashPagesWritten(), 0);
    const auto results = events(r.out, "result");
    ASSERT_EQ(results.size(), 2u) << r.out;
    EXPECT_FALSE(results[0]["ok"].toBool());
    EXPECT_TRUE(results[1]["ok"].toBool());
    const auto done = events(r.out, "done");
    ASSERT_EQ(done.size(), 1u) << r.out;
    EXPECT_EQ(done[0]["programmed"].toInt(), 1);
    EXPECT_EQ(done[0]["failed"].toInt(), 1);
    EXPECT_EQ(done[0]["exit"].toInt(), 4);
}

// Two signals in a row mid-download in --watch: the first lets the download finish, the second
// abandons it. The unit still has its result and its report line, then done and the summary.
TEST(Field, TwoSignalsMidDownloadLeaveEveryRecord) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        QTemporaryDir dir;
        const QString report = dir.filePath("report.jsonl");
        SimulatedInstrument unit;
        Process run(QStringLiteral(QXBOOTER_CLI_PATH),
                    {"--watch", "--json", "--report", report, "-p", qs(unit.path()), "-f", kHex,
                     "-e", kEep});
        // From the third page on the unit stays silent, so the download cannot end by itself
        // before the second signal: each restart of the page is swallowed too.
        std::function<std::vector<Bytes>(std::vector<Bytes>)> mute = [&](std::vector<Bytes>) {
            unit.afterFlashPages(unit.model().flashPagesWritten() + 1, mute);
            return std::vector<Bytes>{};
        };
        int pagesAtSignal = 0;
        QString lock;
        unit.afterFlashPages(3, [&](std::vector<Bytes> replies) {
            pagesAtSignal = unit.model().flashPagesWritten();
            lock = test::lockFileOf(unit.path());
            run.signal(signal);
            return mute(std::move(replies));
        });
        // The second once the first has been taken (two at once may merge into one).
        Once again([&] { return run.errSoFar().find("Stopping once") != std::string::npos; },
                   [&] { run.signal(signal); });
        const Outcome r = run.wait(20000);
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_EQ(pagesAtSignal, 3);
        EXPECT_FALSE(unit.model().downloadEnded());  // abandoned: nothing more was sent
        EXPECT_FALSE(lock.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(lock)) << lock.toStdString();  // the port was let go
        const auto results = events(r.out, "result");
        ASSERT_EQ(results.size(), 1u) << r.out;
        EXPECT_FALSE(results[0]["ok"].toBool());
        EXPECT_EQ(results[0]["error"].toString(), "Interrupted");
        const auto done = events(r.out, "done");
        ASSERT_EQ(done.size(), 1u) << r.out;
        EXPECT_EQ(done[0]["exit"].toInt(), 4);
        EXPECT_EQ(done[0]["failed"].toInt(), 1);
        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        ASSERT_EQ(lines.size(), 2) << file.fileName().toStdString();  // one line, then nothing
        EXPECT_FALSE(QJsonDocument::fromJson(lines[0]).object()["ok"].toBool());
    }
}

TEST(Field, ReportAppendsALinePerUnit) {
    QTemporaryDir dir;
    const QString file = dir.filePath("units.jsonl");
    struct Case {
        const char* name;
        QStringList args;
        int instruments;
    };
    const Case cases[] = {
        {"one instrument", {"-y"}, 1},
        {"the production line, JSON", {"--all", "-y", "--json"}, 2},
    };
    int lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<SimulatedInstrument>> units;
        QStringList args = c.args;
        for (int i = 0; i < c.instruments; ++i) {
            units.push_back(std::make_unique<SimulatedInstrument>());
            args << "-p" << qs(units.back()->path());
        }
        const Outcome r = cli(args << "--report" << file);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        lines += c.instruments;
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> written = f.readAll().trimmed().split('\n');
        ASSERT_EQ(written.size(), lines);  // appended, never rewritten
        for (int i = 0; i < c.instruments; ++i) {
            const QJsonObject o =
                QJsonDocument::fromJson(written[lines - c.instruments + i]).object();
            EXPECT_TRUE(o["ok"].toBool()) << written[i].toStdString();
            EXPECT_EQ(o["version"].toString(), "3.0");
            for (const char* count : {"restarts", "refusals", "timeouts"}) {
                EXPECT_EQ(o[count], QJsonValue(0)) << count;
            }
            EXPECT_GT(o["seconds"].toDouble(), 0.0);
            EXPECT_FALSE(o.contains("error"));
            EXPECT_TRUE(o["time"].toString().endsWith('Z')) << o["time"].toString().toStdString();
            EXPECT_TRUE(o["port"].toString().startsWith("/dev/"));
        }
        // With --json, each line is the unit's result event, "time" in place of "event".
        if (!c.args.contains("--json")) {
            continue;
        }
        const auto results = events(r.out, "result");
        ASSERT_EQ(results.size(), static_cast<std::size_t>(c.instruments));
        for (std::size_t i = 0; i < results.size(); ++i) {
            QJsonObject line =
                QJsonDocument::fromJson(written[lines - c.instruments + static_cast<int>(i)])
                    .object();
            QJsonObject result = results[i];
            line.remove("time");
            result.remove("event");
            EXPECT_EQ(line, result);
        }
    }
    // A file that cannot be opened: a usage error, and no port is touched.
    SimulatedInstrument unit;
    const Outcome r = cli({"-y", "-p", qs(unit.path()), "--report", dir.filePath("no/such/file")});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("--report: cannot open"), std::string::npos) << r.err;
    EXPECT_TRUE(unit.received().empty());
}

std::string readFile(const std::string& path) {
    QFile f(qs(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

std::size_t lineCount(const std::string& path) {
    const std::string text = readFile(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each restart a record counts is one the unit caused: a refusal it gave or a frame it left
// without an answer.
TEST(Field, ARecordCountsTheRestartsTheUnitCaused) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("units.jsonl").toStdString();
    SimulatedInstrument unit(sim::Faults{.refuse = 0.05, .silence = 0.03, .seed = 5});
    const Outcome r = cli({"-y", "--json", "-p", qs(unit.path()), "--report", qs(path)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(programmedOnce(unit));
    const int refusals = unit.model().refusals();
    const int unanswered = unit.model().unanswered();
    EXPECT_GT(refusals, 0);
    EXPECT_GT(unanswered, 0);
    const auto results = events(r.out, "result");
    ASSERT_EQ(results.size(), 1u) << r.out;
    QJsonObject result = results[0];
    EXPECT_EQ(result["refusals"], QJsonValue(refusals));
    EXPECT_EQ(result["timeouts"], QJsonValue(unanswered));
    EXPECT_EQ(result["restarts"], QJsonValue(refusals + unanswered));
    QJsonObject line = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(path))).object();
    line.remove("time");
    result.remove("event");
    EXPECT_EQ(line, result);
}

// logrotate moves the report away while the station watches: the next unit's record is in a
// new file of the old name, and the moved file keeps what it had.
TEST(Field, AReportMovedAwayGoesOnInANewFileOfItsName) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("units.jsonl").toStdString();
    const std::string rotated = path + ".1";
    Slot a(dir, "a");
    auto first = std::make_unique<SimulatedInstrument>();
    a.plug(first->path());
    std::unique_ptr<SimulatedInstrument> next;
    Once rotate([&] { return lineCount(path) == 1; },
                [&] {
                    ASSERT_EQ(::rename(path.c_str(), rotated.c_str()), 0);
                    first->hangUp();
                    next = std::make_unique<SimulatedInstrument>();
                    a.plug(next->path());
                });
    Process run(QStringLiteral(QXBOOTER_CLI_PATH),
                {"--watch", "-p", qs(a.path()), "--report", qs(path), "-f", kHex, "-e", kEep});
    Once stop([&] { return next && lineCount(path) == 1; }, [&] { run.signal(SIGTERM); });
    const Outcome r = run.wait(30000);
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(rotate.done() && stop.done());
    EXPECT_TRUE(programmedOnce(*next));
    for (const std::string& file : {rotated, path}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(lineCount(file), 1u) << readFile(file);
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(readFile(file))).object();
        EXPECT_TRUE(o["ok"].toBool());
        EXPECT_EQ(o["port"].toString(), qs(a.path()));
    }
    const std::string notice = "--report: " + path + " was moved or deleted; writing to a new";
    EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(notice), r.err.rfind(notice)) << r.err;
}

// A report file that reaches the size the system allows (as a full disk would): the unit is
// programmed, no partial line is left, and the run says so and exits 5.
TEST(Field, AReportFileThatFillsUpLeavesNoPartialLine) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("units.jsonl").toStdString();
    const std::string earlier = "{\"note\":\"" + std::string(980, 'x') + "\"}\n";
    {
        QFile f(qs(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(earlier.data(), static_cast<qint64>(earlier.size()));
    }
    SimulatedInstrument unit;
    // 1024 bytes a file; SIGXFSZ ignored, so that the write fails rather than kills.
    const QStringList args = QStringList{"-c",
                                         "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\"",
                                         QStringLiteral(QXBOOTER_CLI_PATH),
                                         "-y",
                                         "-p",
                                         qs(unit.path()),
                                         "--report",
                                         qs(path),
                                         "-f",
                                         kHex,
                                         "-e",
                                         kEep};
    Process run(QStringLiteral("/bin/bash"), args);
    run.closeInput();
    const Outcome r = run.wait(20000);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_TRUE(programmedOnce(unit));
    EXPECT_EQ(readFile(path), earlier);
    EXPECT_NE(r.err.find("Cannot write to " + path + ": only "), std::string::npos) << r.err;
}

// Output that cannot be written is an error (exit 5), told on stderr; a download under way
// completes first, and a closed pipe is no reason to die of SIGPIPE.
TEST(Field, LostOutputIsAnErrorAndTheDownloadUnderWayCompletes) {
    struct Case {
        const char* name;
        QStringList args;
        const char* redirect;  // in bash, after the command
        bool programmed;       // false: the failure came before the download began
        const char* reason;
    };
    const Case cases[] = {
        {"the result line into a full disk", {"-y"}, ">/dev/full", true, "No space left"},
        {"the result line into a closed pipe", {"-y"}, "| true", true, "Broken pipe"},
        {"the summary into a full disk", {"--all", "-y"}, ">/dev/full", true, "No space left"},
        {"JSON events into a full disk",
         {"--all", "-y", "--json"},
         ">/dev/full",
         false,
         "No space left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedInstrument unit;
        QString command =
            QStringLiteral("sleep 0.2; \"$0\" \"$@\" ") + c.redirect + "; exit ${PIPESTATUS[0]}";
        const QStringList args = QStringList{"-c", command, QStringLiteral(QXBOOTER_CLI_PATH)}
                                 << c.args << "-p" << qs(unit.path()) << "-f" << kHex << "-e"
                                 << kEep;
        Process run(QStringLiteral("/bin/bash"), args);
        run.closeInput();
        const Outcome r = run.wait(20000);
        EXPECT_EQ(r.exitCode, 5) << r.err;
        EXPECT_NE(r.err.find(std::string("Cannot write to standard output: ") + c.reason),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(programmedOnce(unit), c.programmed);
    }
}

TEST(Field, CountBeyondTheDistinctPortsNamedIsAUsageError) {
    SimulatedInstrument unit;
    const Outcome r = cli({"--all", "--count", "2", "-y", "-p", qs(unit.path()), "-p",
                           qs("/dev/" + unit.path().substr(5))});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("--count 2 is more than the 1 distinct ports given with --port"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(unit.received().empty());
}

// What the person at a terminal sees of several ports: names escaped, columns by characters,
// each port's unexpected replies counted apart, and never more progress rows than lines.
TEST(FieldOutput, ManyPortsOnOneTerminal) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&text, &size);
    char* outText = nullptr;
    std::size_t outSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    {
        cli::StdConsole console(out, err, false);
        cli::TextReport report(console, true);
        report.found("/dev/\x1b[2Jevil");
        for (int i = 0; i < 3; ++i) {
            report.unexpected("/dev/a", "Unexpected Response X");
            report.unexpected("/dev/b", "Unexpected Response Y");
        }
        cli::StationResult ok;
        ok.outcome = DownloadEnd::Programmed;
        ok.version = 30;
        report.result("/dev/\xC3\xBC", ok);  // two bytes, one character
        report.result("/dev/uu", ok);
        report.summary();
    }
    std::fclose(err);
    std::fclose(out);
    const std::string shown(text, size);
    const std::string rows(outText, outSize);
    std::free(text);
    std::free(outText);
    EXPECT_EQ(shown,
              "Found the instrument on /dev/\\x1B[2Jevil\n"
              "/dev/a: Unexpected Response X\n"
              "/dev/b: Unexpected Response Y\n"
              "/dev/a: ... and 2 more unexpected replies\n"
              "/dev/b: ... and 2 more unexpected replies\n");
    EXPECT_EQ(rows,
              "Port     Result                  Restarts  Time\n"
              "/dev/\xC3\xBC   Version 3.0 Programmed         0  0.00 s\n"
              "/dev/uu  Version 3.0 Programmed         0  0.00 s\n");

    // 30 downloads on a terminal of 24 lines (what one that does not say is taken for).
    text = nullptr;
    err = open_memstream(&text, &size);
    {
        cli::StdConsole console(stdout, err, true);
        for (int i = 0; i < 30; ++i) {
            console.portProgress("/dev/p" + std::to_string(i), "Programming Flash",
                                 i < 10 ? 100 : 5);
        }
    }
    std::fclose(err);
    const std::string drawn(text, size);
    std::free(text);
    const std::string last = drawn.substr(drawn.rfind("A\r"));  // the last drawing
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 23) << last;
    EXPECT_NE(last.find("/dev/p29 "), std::string::npos);  // the running ones first
    EXPECT_NE(last.find("\r... and 8 more ports\x1b[K\n"), std::string::npos) << last;
}

}  // namespace
}  // namespace qx
