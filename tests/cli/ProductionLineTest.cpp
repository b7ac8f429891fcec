// --all, --count and --json: several instruments (qxsim processes and in-process far ends) on
// pseudo-terminals, programmed at once by one qxbooter-cli.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Events.h"
#include "cli/Options.h"
#include "cli/Run.h"
#include "download/HexImage.h"
#include "link/Geometry.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/FarEnd.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::kEep;
using test::kHex;
using test::Outcome;
using test::Process;
using test::qs;
using test::runCli;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Splits on newlines with getline, so a final '\n' adds no empty last line, an empty text gives no
// lines at all, and a last line without a newline is still kept.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A file that cannot be opened yields empty bytes, so a missing output file makes the comparison
// in programmed() come out false instead of throwing.
Bytes fileBytes(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    return Bytes(bytes.begin(), bytes.end());
}

// One qxsim on its own terminal; with memories, it writes them as binary files once its
// download ends, and exits.
class Qxsim {
  public:
    // counter_ is bumped once, in the flash name, and the eeprom name reuses the bumped value.
    // This works because flashOut_ is declared, and so initialised, before eepromOut_, and both
    // before process_, which takes them as arguments; reordering the members would break the
    // pairing. Example: the third Qxsim in the binary writes flash-3.bin and eeprom-3.bin.
    explicit Qxsim(const QTemporaryDir& dir, QStringList extra = {})
        : flashOut_(dir.filePath(QString("flash-%1.bin").arg(++counter_))),
          eepromOut_(dir.filePath(QString("eeprom-%1.bin").arg(counter_))),
          process_(QStringLiteral(QXSIM_PATH),
                   QStringList{"--flash-out", flashOut_, "--eeprom-out", eepromOut_, "--format",
                               "bin", "--exit-after-download"}
                       << extra) {
        // The first line qxsim prints is taken as the terminal it listens on; an empty one is
        // recorded as a failure, but the object is still built.
        path_ = process_.firstLine();
        EXPECT_FALSE(path_.empty());
    }

    const std::string& path() const { return path_; }
    // Waits for it to end; true when its memories hold the sample files (marker 1).
    bool programmed() {
        // Blocks until qxsim exits: with --exit-after-download it writes its memories only then,
        // so the files can be compared only after this.
        const Outcome s = process_.wait();
        // The expected EEPROM is the sample image except that bytes 2 and 3 hold the marker word
        // 1, low byte first.
        Bytes eeprom = loadHex(QX_SAMPLES "/QX.eep", kEepromSize, kEepromPageSize).bytes;
        eeprom[2] = 1;
        eeprom[3] = 0;
        return s.exitCode == 0 &&
               fileBytes(flashOut_) ==
                   loadHex(QX_SAMPLES "/QX.hex", kFlashSize, kFlashPageSize).bytes &&
               fileBytes(eepromOut_) == eeprom;
    }
    // For a qxsim that will not finish its download: asks it to stop and waits at most 3 s,
    // without checking how it ended.
    void end() {
        process_.signal(SIGTERM);
        process_.wait(3000);
    }

  private:
    // Shared by every Qxsim in the test binary, so file numbers never repeat, even across tests.
    static inline int counter_ = 0;
    QString flashOut_;
    QString eepromOut_;
    Process process_;
    std::string path_;
};

// Every line of the output as a JSON object; a line that is not one fails the test.
std::vector<QJsonObject> events(const std::string& out) {
    std::vector<QJsonObject> parsed;
    for (const std::string& line : linesOf(out)) {
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
        EXPECT_TRUE(document.isObject()) << line;
        EXPECT_TRUE(document.object().contains("event")) << line;
        parsed.push_back(document.object());
    }
    return parsed;
}

// Keeps the output order, so index 0 of the result is the earliest event of that name.
std::vector<QJsonObject> eventsNamed(const std::vector<QJsonObject>& all, const char* name) {
    std::vector<QJsonObject> found;
    std::copy_if(all.begin(), all.end(), std::back_inserter(found),
                 [&](const QJsonObject& e) { return e["event"].toString() == name; });
    return found;
}

// The summary row of a port, empty when there is none.
std::string rowOf(const std::string& out, const std::string& port) {
    // rfind at position 0 is a prefix test; the trailing space keeps "/dev/a" from matching the
    // row of "/dev/ab". The first matching line wins.
    for (const std::string& line : linesOf(out)) {
        if (line.rfind(port + " ", 0) == 0) {
            return line;
        }
    }
    return {};
}

// Each port becomes its own -p pair, in the order given.
QStringList portArgs(const std::vector<std::string>& ports) {
    QStringList args;
    for (const std::string& port : ports) {
        args << "-p" << qs(port);
    }
    return args;
}

// The silent far end sits between answering instruments, so a port that never answers is shown not
// to disturb the ones listed after it.
TEST(ProductionLine, ProgramsEveryInstrumentThatAnswersAndLeavesASilentPortOut) {
    QTemporaryDir dir;
    std::vector<std::unique_ptr<Qxsim>> sims;
    for (int i = 0; i < 3; ++i) {
        sims.push_back(std::make_unique<Qxsim>(dir));
    }
    test::FarEnd silent;
    const Outcome r =
        runCli(QStringList{"--all", "-y", "-f", kHex, "-e", kEep}
               << portArgs({sims[0]->path(), silent.path(), sims[1]->path(), sims[2]->path()}));

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto out = linesOf(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;  // the heading and a row per instrument
    EXPECT_EQ(out[0].rfind("Port ", 0), 0u) << r.out;
    EXPECT_TRUE(contains(out[0], "Result") && contains(out[0], "Restarts") &&
                contains(out[0], "Time"))
        << r.out;
    // The silent port answered no probe, so no row starts with its name.
    EXPECT_TRUE(rowOf(r.out, silent.path()).empty()) << r.out;
    for (auto& sim : sims) {
        EXPECT_TRUE(contains(rowOf(r.out, sim->path()), "Version 3.0 Programmed  ")) << r.out;
        EXPECT_TRUE(sim->programmed()) << sim->path();
        // Not a terminal: the port's own progress lines.
        EXPECT_TRUE(contains(r.err, sim->path() + ": Programming Flash 50%\n")) << r.err;
        EXPECT_TRUE(contains(r.err, sim->path() + ": Programming EEPROM 100%\n")) << r.err;
    }
    // The silent port was probed, once, and sent nothing else.
    EXPECT_EQ(silent.received(), Bytes{'N'});
}

TEST(ProductionLine, OneLostLineFailsOnlyItsOwnDownload) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "human output");
        QTemporaryDir dir;
        Qxsim first(dir);
        Qxsim lost(dir, {"--close-after-bytes", "400"});  // unplugged during flash page 2
        Qxsim third(dir);
        // The high retry limit leaves the lost connection, rather than running out of retries, as
        // what ends that download, which is the error the checks below expect.
        QStringList args{"--all", "-y", "--max-retries", "1000", "-f", kHex, "-e", kEep};
        if (json) {
            args << "--json";
        }
        const Outcome r = runCli(args << portArgs({first.path(), lost.path(), third.path()}));

        ASSERT_TRUE(r.finished);
        // Exit 4 when any download failed, even with the others programmed; the done event below
        // repeats it.
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_TRUE(first.programmed());
        EXPECT_TRUE(third.programmed());
        // The lost qxsim never finishes its download, so it will not exit on its own and
        // programmed() does not apply; it is stopped instead.
        lost.end();
        const std::string why =
            "Lost the connection to " + lost.path() + ": the device was disconnected or closed";
        EXPECT_TRUE(contains(r.err, why + "\n")) << r.err;  // stderr as before
        if (!json) {
            EXPECT_TRUE(contains(rowOf(r.out, lost.path()), why)) << r.out;
            EXPECT_TRUE(contains(rowOf(r.out, first.path()), "Version 3.0 Programmed")) << r.out;
            continue;
        }
        const auto all = events(r.out);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(eventsNamed(all, "found").size(), 3u);
        const auto results = eventsNamed(all, "result");
        ASSERT_EQ(results.size(), 3u) << r.out;
        for (const QJsonObject& result : results) {
            // Both kinds of end have their time and counts; only one of version and error.
            EXPECT_GT(result["seconds"].toDouble(), 0.0);
            EXPECT_EQ(result["refusals"], QJsonValue(0));
            EXPECT_TRUE(result["timeouts"].isDouble());
            // With no refusals, every restart is a timeout, so the two counts match whatever the
            // lost line caused.
            EXPECT_EQ(result["restarts"], result["timeouts"]);
            if (result["port"].toString() == qs(lost.path())) {
                EXPECT_FALSE(result["ok"].toBool());
                EXPECT_EQ(result["error"].toString(), qs(why));
                EXPECT_FALSE(result.contains("version"));
            } else {
                EXPECT_EQ(result["restarts"], QJsonValue(0));
                EXPECT_TRUE(result["ok"].toBool());
                EXPECT_EQ(result["version"].toString(), "3.0");
                EXPECT_FALSE(result.contains("error"));
            }
        }
        // done is the last event, after every result.
        const QJsonObject done = all.back();
        EXPECT_EQ(done["event"].toString(), "done");
        EXPECT_EQ(done["exit"].toInt(), 4);
        EXPECT_EQ(done["programmed"].toInt(), 2);
        EXPECT_EQ(done["failed"].toInt(), 1);
    }
}

// The late path is a symlink made 700 ms into the run, so at the start the second port does not
// exist and --count 2 must keep looking for it; the timer fires from the event loop while the run
// goes on.
TEST(ProductionLine, CountWaitsForAnInstrumentThatAppearsLate) {
    QTemporaryDir dir;
    Qxsim early(dir);
    // The second is plugged in later: its name exists only once it is there.
    const std::string late = dir.filePath("late").toStdString();
    std::unique_ptr<Qxsim> lateSim;
    QTimer plugIn;
    plugIn.setSingleShot(true);
    QObject::connect(&plugIn, &QTimer::timeout, [&] {
        lateSim = std::make_unique<Qxsim>(dir);
        // An ASSERT failing here only returns from the lambda, not from the test.
        ASSERT_EQ(::symlink(lateSim->path().c_str(), late.c_str()), 0);
    });
    plugIn.start(700);
    const Outcome r =
        runCli(QStringList{"--all", "--count", "2", "-y", "--json", "-f", kHex, "-e", kEep}
               << portArgs({early.path(), late}));

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Guards the dereferences below: lateSim is still null if the timer never fired during the
    // run.
    ASSERT_TRUE(lateSim);
    EXPECT_TRUE(early.programmed());
    EXPECT_TRUE(lateSim->programmed());
    const auto all = events(r.out);
    const auto found = eventsNamed(all, "found");
    ASSERT_EQ(found.size(), 2u) << r.out;
    EXPECT_EQ(found[0]["port"].toString(), qs(early.path()));
    EXPECT_EQ(found[1]["port"].toString(), qs(late));
    // Nothing was sent to the first until the second had answered.
    EXPECT_EQ(all[2]["event"].toString(), "progress") << r.out;
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["programmed"].toInt(), 2);
}

TEST(ProductionLine, FewerThanCountOrNoneEndsWithNotFoundAtTheTimeOut) {
    QTemporaryDir dir;
    Qxsim one(dir);
    test::FarEnd silent;
    const Outcome r = runCli(QStringList{"--all", "--count", "2", "-y", "--search-timeout", "0.8",
                                         "--json", "-f", kHex, "-e", kEep}
                             << portArgs({one.path(), silent.path()}));
    // With one of two found at the timeout, nothing is programmed: the answering instrument is
    // left alone and the run exits 3.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "Only 1 of 2 instruments answered within 0.8 s")) << r.err;
    const auto all = events(r.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["exit"].toInt(), 3);
    EXPECT_EQ(all.back()["programmed"].toInt(), 0);
    // The answering qxsim was never programmed, so it has to be stopped rather than waited for.
    one.end();

    // A sole port that cannot be opened ends the same way, exit 3, once the 0.5 s search timeout
    // passes.
    const Outcome missing = runCli({"--all", "-y", "--search-timeout", "0.5", "-p",
                                    qs(test::missingDevicePath()), "-f", kHex, "-e", kEep});
    EXPECT_EQ(missing.exitCode, 3) << missing.err;
}

TEST(ProductionLine, AnEmptyPortListEndsWithNotFoundAfterTheTimeOut) {
    // Run is driven in process here, so the system port list can be replaced by a stub.
    cli::Options options = test::sampleRun();
    options.all = true;
    options.searchTimeoutMs = 500;
    // A console that records result and message lines and drops progress and trace, so the exact
    // message can be compared.
    struct Messages : cli::Console {
        void result(const std::string& line) override { results.push_back(line); }
        void message(const std::string& line) override { messages.push_back(line); }
        void progress(const std::string&, int) override {}
        void trace(const std::string&) override {}
        std::vector<std::string> results, messages;
    } console;
    cli::Run line(options, console);
    int lists = 0;
    // Stands in for the system's serial port list; the counter shows how often the search asked
    // for it.
    line.setSystemPorts([&] {
        ++lists;
        return std::vector<std::string>{};
    });
    line.start();
    ASSERT_TRUE(test::waitUntil([&] { return line.isDone(); }));
    EXPECT_EQ(line.exitCode(), cli::kNotFound);
    EXPECT_EQ(console.messages,
              std::vector<std::string>{
                  "No serial ports found; gave up looking for the instrument after 0.5 s; check "
                  "that the adapter is plugged in and its driver loaded (dmesg shows it), and that "
                  "brltty has not taken it (it claims CH340 and CP210x adapters)"});
    EXPECT_TRUE(console.results.empty());
    // The list was read again pass after pass, but not in a loop.
    EXPECT_GE(lists, 2);
    // Bounded on both sides: fewer than 2 reads in 500 ms would mean no repeated pass, more than 4
    // a busy loop.
    EXPECT_LE(lists, 4);
}

// The files are read once, before the search: what a unit is sent does not change when they do
// (a new build copied over them, the folder cleaned up) while the line waits for its units.
TEST(ProductionLine, EveryUnitGetsTheFirmwareCheckedAtTheStartWhateverBecomesOfTheFiles) {
    QTemporaryDir dir;
    const std::string flashFile = dir.filePath("QX.hex").toStdString();
    const std::string eepromFile = dir.filePath("QX.eep").toStdString();
    ASSERT_TRUE(QFile::copy(kHex, dir.filePath("QX.hex")));
    ASSERT_TRUE(QFile::copy(kEep, dir.filePath("QX.eep")));
    test::SimulatedInstrument first;
    test::SimulatedInstrument second;
    cli::Options options;
    options.all = true;
    options.count = 2;
    options.yes = true;
    options.ports = {first.path(), second.path()};
    options.flashFile = flashFile;
    options.eepromFile = eepromFile;
    struct Results : cli::Console {
        void result(const std::string& line) override { results.push_back(line); }
        void message(const std::string&) override {}
        void progress(const std::string&, int) override {}
        void trace(const std::string&) override {}
        std::vector<std::string> results;
    } console;
    cli::Run line(options, console);
    line.start();
    // Still searching right after start, so the file changes below happen before any unit is sent
    // anything.
    ASSERT_FALSE(line.isDone());
    // Deleting the flash file and rewriting the eeprom one would make a reread fail or send other
    // data; the checks below show neither happened.
    std::filesystem::remove(flashFile);
    {
        std::ofstream eeprom(eepromFile, std::ios::trunc);  // another version, 4.0
        eeprom << ":020000002800D6\n:00000001FF\n";
    }
    ASSERT_TRUE(test::waitUntil([&] { return line.isDone(); }, 30000));

    EXPECT_EQ(line.exitCode(), cli::kProgrammed);
    const Bytes flash = loadHex(QX_SAMPLES "/QX.hex", kFlashSize, kFlashPageSize).bytes;
    Bytes eeprom = loadHex(QX_SAMPLES "/QX.eep", kEepromSize, kEepromPageSize).bytes;
    eeprom[2] = 1;  // the marker word
    eeprom[3] = 0;
    for (test::SimulatedInstrument* unit : {&first, &second}) {
        // Compares the first flash.size() bytes of the unit's memory, which is the whole image
        // loaded with kFlashSize.
        EXPECT_TRUE(std::equal(flash.begin(), flash.end(), unit->model().flash().begin()));
        EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), unit->model().eeprom().begin()));
    }
    // Each unit reports version 3.0, from the files as read at start, not the rewritten eeprom
    // file's version.
    EXPECT_EQ(std::count_if(console.results.begin(), console.results.end(),
                            [](const std::string& result) {
                                return result.find("Version 3.0 Programmed") != std::string::npos;
                            }),
              2);
}

TEST(ProductionLine, JsonWorksForTheFirstInstrumentWithoutAll) {
    QTemporaryDir dir;
    Qxsim sim(dir);
    const Outcome r = runCli({"-p", qs(sim.path()), "-y", "--json", "-f", kHex, "-e", kEep});

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(sim.programmed());
    const auto all = events(r.out);
    ASSERT_GE(all.size(), 3u) << r.out;
    EXPECT_EQ(all.front()["event"].toString(), "found");
    EXPECT_EQ(all.front()["port"].toString(), qs(sim.path()));
    std::vector<std::pair<QString, int>> progress;
    for (const QJsonObject& e : eventsNamed(all, "progress")) {
        EXPECT_EQ(e["port"].toString(), qs(sim.path()));
        progress.emplace_back(e["phase"].toString(), e["percent"].toInt());
    }
    std::vector<std::pair<QString, int>> expected;
    // Flash events are expected from 0 to 90 in steps of ten; no flash 100 event is expected, the
    // next one being eeprom 0.
    for (int p = 0; p <= 90; p += 10) {
        expected.emplace_back("flash", p);  // 20 pages: 5% each, an event at each new ten
    }
    expected.insert(expected.end(), {{"eeprom", 0}, {"eeprom", 50}, {"eeprom", 100}});
    EXPECT_EQ(progress, expected);
    // The result event is second to last, just before done.
    const QJsonObject result = all[all.size() - 2];
    EXPECT_EQ(result["event"].toString(), "result");
    EXPECT_TRUE(result["ok"].toBool());
    EXPECT_EQ(result["version"].toString(), "3.0");
    // done is compared whole, so any added or missing field, schema included, fails the test.
    EXPECT_EQ(
        all.back(),
        (QJsonObject{
            {"event", "done"}, {"schema", 1}, {"exit", 0}, {"programmed", 1}, {"failed", 0}}));
    // With --json, stdout carries only events; the human message still goes to stderr.
    EXPECT_TRUE(contains(r.err, "Found the instrument on " + sim.path())) << r.err;
}

TEST(ProductionLine, OnATerminalEachPortHasALineRedrawnInPlace) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&text, &size);
    {
        // true marks err as a terminal, so rows are redrawn in place with cursor moves instead of
        // printed line after line.
        cli::StdConsole console(stdout, err, true);
        std::int64_t now = 0;
        // The injected clock fixes the draw times at 0, 150 and 200 ms, so which update is held
        // back does not depend on real time.
        console.setClock([&now] { return now; });
        console.portProgress("/dev/a", "Programming Flash", 10);
        console.portProgress("/dev/bb", "Programming Flash", 0);
        now = 150;
        console.portProgress("/dev/a", "Programming Flash", 20);
        now = 200;
        console.portProgress("/dev/a", "Programming Flash", 30);  // too soon: drawn below
        console.message("Lost the connection to /dev/bb");
    }
    std::fclose(err);
    const std::string drawn(text, size);
    std::free(text);
    // The first row alone, then both; a change draws both again from the first row's line; a
    // message goes above them, and they are drawn again below it, as they stand.
    const std::string a10 =
        "\r/dev/a   Programming Flash  [###...........................]  10%\x1b[K\n";
    // The bar is 30 cells wide: 10% fills 3, 20% fills 6, 30% fills 9.
    const std::string a20 =
        "\r/dev/a   Programming Flash  [######........................]  20%\x1b[K\n";
    const std::string a30 =
        "\r/dev/a   Programming Flash  [#########.....................]  30%\x1b[K\n";
    // With /dev/a alone, the name column is its 6 characters plus two spaces. Once /dev/bb (7
    // characters) appears, /dev/a is padded to 7, which is why a10 has one space more than
    // a10Alone.
    const std::string a10Alone =
        "\r/dev/a  Programming Flash  [###...........................]  10%\x1b[K\n";
    const std::string b0 =
        "\r/dev/bb  Programming Flash  [..............................]   0%\x1b[K\n";
    // ESC[1A and ESC[2A move the cursor up to the first row before a redraw, ESC[J clears below it
    // before the message, and ESC[K clears the rest of each row. The 200 ms update is not drawn at
    // once; it shows as a30 only when the message draws the rows again.
    EXPECT_EQ(drawn, a10Alone + "\x1b[1A" + a10 + b0 + "\x1b[2A" + a20 + b0 +
                         "\x1b[2A\r\x1b[JLost the connection to /dev/bb\n" + a30 + b0);
}

TEST(ProductionLine, JsonStringsEscapeWhatJsonCannotCarry) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {std::string("\n\r\t\x01\x1f\x7f", 6) + std::string(1, '\0'),
         "\"\\n\\r\\t\\u0001\\u001f\\u007f\\u0000\""},
        {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Latin-1, an overlong slash, a surrogate, a sequence cut short.
        {"f\xFC\x72 \xC0\xAF \xED\xA0\x80 \xE2\x82",
         "\"f\\u00fcr \\u00c0\\u00af \\u00ed\\u00a0\\u0080 \\u00e2\\u0082\""},
    };
    for (const Case& c : cases) {
        const std::string quoted = cli::jsonString(c.text);
        EXPECT_EQ(quoted, c.quoted);
        QJsonParseError error{};
        // The string is wrapped in an array so Qt parses it as an element, confirming each output
        // is valid JSON.
        QJsonDocument::fromJson(QByteArray::fromStdString("[" + quoted + "]"), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << quoted;
    }
}

TEST(ProductionLine, OptionsAndTheirMisuse) {
    const auto parse = [](QStringList args) {
        // Only the options are kept from parsing; misuse shows through the UsageError it throws.
        return cli::parseCommandLine(QStringList{"qxbooter-cli"} << args).options;
    };
    const cli::Options o = parse({"--all", "--count", "3", "--json"});
    EXPECT_TRUE(o.all && o.json);
    EXPECT_EQ(o.count, 3);
    EXPECT_FALSE(parse({}).all || parse({}).json);
    // --count without --all, a count of 0 and a non-number are each refused.
    for (const QStringList& bad :
         {QStringList{"--count", "2"}, QStringList{"--all", "--count", "0"},
          QStringList{"--all", "--count", "x"}}) {
        EXPECT_THROW(parse(bad), cli::UsageError) << bad.join(' ').toStdString();
    }
    // Through the real executable, the same misuse exits 2 with exactly one line on stderr.
    const Outcome r = runCli({"--count", "2"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "qxbooter-cli: --count needs --all (see qxbooter-cli --help)\n");
}

}  // namespace
}  // namespace qx
