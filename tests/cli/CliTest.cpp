// qxbooter-cli end to end: the real binary on one end of a pseudo-terminal, the simulated
// instrument (in-process, or qxsim) on the other.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "download/HexImage.h"
#include "link/Frames.h"
#include "link/PortList.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/FarEnd.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::FarEnd;
using test::Outcome;
using test::Process;
using test::runCli;
using test::SimulatedInstrument;
using test::waitUntil;

const QString kSamples = QStringLiteral(QX_SAMPLES);
const QString kHex = kSamples + "/QX.hex";
const QString kEep = kSamples + "/QX.eep";
const char kProgrammed[] = "Version 3.0 Programmed\n";
const char kPrompt[] = "Reset QX then press Enter to proceed (Ctrl-C to quit)";

HexImage sampleFlash() {
    return loadHex(QX_SAMPLES "/QX.hex", kFlashSize, kFlashPageSize);
}

HexImage sampleEeprom() {
    return loadHex(QX_SAMPLES "/QX.eep", kEepromSize, kEepromPageSize);
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& memory) {
    return Bytes(memory.begin(), memory.end());
}

// The frames our side sent after the instrument identified itself (everything after the 'Z'),
// cut into 34-byte frames; raw commands are not expected here.
std::vector<Bytes> framesAfterBoot(const Bytes& received) {
    std::vector<Bytes> frames;
    const auto z = std::find(received.begin(), received.end(), kBootByte);
    if (z == received.end()) {
        return frames;
    }
    for (auto at = z + 1; received.end() - at >= static_cast<long>(kFrameSize); at += kFrameSize) {
        frames.emplace_back(at, at + kFrameSize);
    }
    return frames;
}

int countCommand(const std::vector<Bytes>& frames, Command code) {
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [code](const Bytes& f) {
        return f[2] == 0x4C && f[3] == static_cast<std::uint8_t>(code);
    }));
}

// The device path qxsim prints first.
std::string qxsimPath(Process& sim) {
    EXPECT_TRUE(waitUntil([&] { return sim.process().canReadLine(); }));
    return sim.process().readLine().trimmed().toStdString();
}

// --- Programming ---------------------------------------------------------------------------------

struct DownloadCase {
    const char* name;
    QStringList extra;
    bool withFlash;
    std::optional<std::uint16_t> marker;  // none: the file's bytes 2 and 3 stay
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadTest, LeavesTheFilesInTheInstrumentsMemories) {
    const DownloadCase& c = GetParam();
    SimulatedInstrument device;
    QStringList args{"-p", qs(device.path()), "-y", "-e", kEep};
    args << (c.withFlash ? QStringList{"-f", kHex} : QStringList{"--no-flash"}) << c.extra;

    const Outcome r = runCli(args);

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kProgrammed);
    EXPECT_TRUE(device.model().violations().empty());
    Bytes flash = c.withFlash ? sampleFlash().bytes : Bytes(kFlashSize, 0xFF);
    Bytes eeprom = sampleEeprom().bytes;
    if (c.marker) {
        eeprom[2] = static_cast<std::uint8_t>(*c.marker & 0xFF);
        eeprom[3] = static_cast<std::uint8_t>(*c.marker >> 8);
    }
    EXPECT_EQ(bytesOf(device.model().flash()), flash);
    EXPECT_EQ(bytesOf(device.model().eeprom()), eeprom);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, DownloadTest,
    ::testing::Values(DownloadCase{"Defaults", {}, true, 1},
                      DownloadCase{"MarkerZeroKeepsTheFilesBytes", {"--marker", "0"}, true, {}},
                      DownloadCase{"MarkerInHex", {"--marker", "0x1234"}, true, 0x1234},
                      DownloadCase{"EepromOnly", {}, false, 1},
                      DownloadCase{"EntrySequenceFirst", {"--send-boot"}, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, AnUnexpectedReplyIsReportedOnOneLineAndTheDownloadGoesOn) {
    // The third acknowledge turns into a line holding only an escaped CR.
    sim::Instrument model;
    int acks = 0;
    FarEnd device([&](ByteView received) {
        std::vector<Bytes> out = model.receive(received);
        for (Bytes& chunk : out) {
            if (chunk == Bytes{kAck, kLineEnd} && ++acks == 3) {
                chunk = {kEscape, 0xF2, kLineEnd};
            }
        }
        return out;
    });
    const Outcome r = runCli({"-p", qs(device.path()), "-y", "-f", kHex, "-e", kEep});

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kProgrammed);
    const auto lines = r.errLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unexpected Response \\x0D"), 1) << r.err;
    EXPECT_TRUE(model.violations().empty());
    EXPECT_EQ(bytesOf(model.flash()), sampleFlash().bytes);
}

TEST(Cli, PromptThenEnterProgramsThroughQxsim) {
    QTemporaryDir dir;
    const QString flashOut = dir.filePath("flash.bin");
    const QString eepromOut = dir.filePath("eeprom.bin");
    Process sim(QStringLiteral(QXSIM_PATH), {"--flash-out", flashOut, "--eeprom-out", eepromOut,
                                             "--format", "bin", "--exit-after-download"});
    const std::string path = qxsimPath(sim);

    Process cli(QStringLiteral(QXBOOTER_CLI_PATH), {"-p", qs(path), "-f", kHex, "-e", kEep});
    ASSERT_TRUE(waitUntil([&] { return contains(cli.errSoFar(), kPrompt); }));
    cli.write("\n");
    const Outcome r = cli.wait();
    const Outcome s = sim.wait();

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kProgrammed);
    EXPECT_EQ(s.exitCode, 0) << s.err;  // 3 would mean protocol violations
    QFile flash(flashOut);
    QFile eeprom(eepromOut);
    ASSERT_TRUE(flash.open(QIODevice::ReadOnly) && eeprom.open(QIODevice::ReadOnly));
    const QByteArray f = flash.readAll();
    const QByteArray e = eeprom.readAll();
    Bytes expectedEeprom = sampleEeprom().bytes;
    expectedEeprom[2] = 1;
    expectedEeprom[3] = 0;
    EXPECT_EQ(Bytes(f.begin(), f.end()), sampleFlash().bytes);
    EXPECT_EQ(Bytes(e.begin(), e.end()), expectedEeprom);
}

TEST(Cli, PrintsPlainProgressLinesWhenStderrIsNotATerminal) {
    SimulatedInstrument device;
    const Outcome r = runCli({"-p", qs(device.path()), "-y", "-f", kHex, "-e", kEep});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "\r"));
    std::vector<std::string> progress;
    for (const std::string& line : r.errLines()) {
        if (line.rfind("Programming", 0) == 0) {
            progress.push_back(line);
        }
    }
    // 20 flash pages move 5% each: one line per whole ten; 2 EEPROM pages, 50% each.
    std::vector<std::string> expected;
    for (int p = 0; p <= 90; p += 10) {
        expected.push_back("Programming Flash " + std::to_string(p) + "%");
    }
    expected.insert(expected.end(),
                    {"Programming EEPROM 0%", "Programming EEPROM 50%", "Programming EEPROM 100%"});
    EXPECT_EQ(progress, expected);
}

TEST(Cli, TraceShowsEveryByteSentAndEveryReplyLine) {
    SimulatedInstrument device;
    const Outcome r = runCli({"-p", qs(device.path()), "-y", "--trace", "-f", kHex, "-e", kEep});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::regex traceLine(R"(^ *(\d+\.\d{6}) ([<>])((?: [0-9A-F]{2})+)$)");
    Bytes sent;
    std::vector<Bytes> written;
    std::vector<Bytes> replies;
    double last = 0;
    for (const std::string& line : r.errLines()) {
        std::smatch m;
        if (!std::regex_match(line, m, traceLine)) {
            continue;
        }
        const double stamp = std::stod(m[1]);
        EXPECT_GE(stamp, last) << line;
        last = stamp;
        Bytes bytes;
        for (std::size_t i = 1; i < static_cast<std::size_t>(m[3].length()); i += 3) {
            bytes.push_back(
                static_cast<std::uint8_t>(std::stoi(m[3].str().substr(i, 2), nullptr, 16)));
        }
        (m[2] == ">" ? written : replies).push_back(bytes);
        if (m[2] == ">") {
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
    }
    // What the trace says went out is exactly what the instrument received.
    EXPECT_EQ(sent, device.received());
    const int flashPages = sampleFlash().pages;
    const int eepromPages = sampleEeprom().pages;
    // The probe, the boot byte, 6 frames a flash page, 4 an EEPROM page, 2 finish frames.
    ASSERT_EQ(written.size(), static_cast<std::size_t>(2 + 6 * flashPages + 4 * eepromPages + 2));
    EXPECT_EQ(written[0], Bytes{kProbeByte});
    EXPECT_EQ(written[1], Bytes{kBootByte});
    EXPECT_TRUE(std::all_of(written.begin() + 2, written.end(),
                            [](const Bytes& w) { return w.size() == kFrameSize; }));
    // The identification, then one acknowledge for every frame but the finish frames.
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(1 + 6 * flashPages + 4 * eepromPages));
    EXPECT_EQ(replies[0], (Bytes{'I', 'W', 'R', 'X'}));
    EXPECT_TRUE(std::all_of(replies.begin() + 1, replies.end(),
                            [](const Bytes& l) { return l == Bytes{kAck}; }));
}

// --- Touching no port ----------------------------------------------------------------------------

struct DryRunCase {
    const char* name;
    QStringList args;
    const char* out;
};

void PrintTo(const DryRunCase& c, std::ostream* os) {
    *os << c.name;
}

class DryRunTest : public ::testing::TestWithParam<DryRunCase> {};

TEST_P(DryRunTest, PrintsWhatWouldBeSentAndTouchesNoPort) {
    SimulatedInstrument device;
    // In the samples folder, so that the default file names are found there.
    const Outcome r =
        runCli(QStringList{"--dry-run", "-p", qs(device.path())} << GetParam().args, kSamples);
    test::processPendingEvents();

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_TRUE(device.received().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, DryRunTest,
    ::testing::Values(DryRunCase{"BothFiles",
                                 {},
                                 "QX.hex: 1218 bytes, 20 pages of 64\n"
                                 "QX.eep: 40 bytes, 2 pages of 32, firmware version 3.0\n"},
                      DryRunCase{"EepromOnly",
                                 {"--no-flash"},
                                 "QX.eep: 40 bytes, 2 pages of 32, firmware version 3.0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy of a sample with one line changed.
QString writeVariant(const QTemporaryDir& dir, const QString& sample, const QString& name,
                     const std::function<void(QStringList&)>& change) {
    QFile in(sample);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromLatin1(in.readAll()).split('\n', Qt::SkipEmptyParts);
    change(lines);
    const QString path = dir.filePath(name);
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(lines.join('\n').toLatin1() + "\n");
    return path;
}

TEST(Cli, AFileErrorEndsTheRunBeforeAnyPortIsTouched) {
    QTemporaryDir dir;
    const QString badChecksum = writeVariant(dir, kHex, "bad.hex", [](QStringList& lines) {
        QString& line = lines[1];
        line = line.trimmed();
        line[line.size() - 1] = line.back() == '0' ? '1' : '0';
    });
    const QString truncated =
        writeVariant(dir, kEep, "truncated.eep", [](QStringList& lines) { lines.removeLast(); });
    const QString missing = dir.filePath("missing.hex");
    struct Case {
        QStringList files;
        std::string message;  // the start of the one line on stderr
    };
    const std::vector<Case> cases{
        {{"-f", missing, "-e", kEep}, "Cannot Open: " + missing.toStdString() + " (no such file)"},
        {{"-f", kHex, "-e", dir.filePath("missing.eep")},
         "Cannot Open: " + dir.filePath("missing.eep").toStdString()},
        {{"-f", badChecksum, "-e", kEep}, badChecksum.toStdString() + ", line 2: "},
        {{"-f", kHex, "-e", truncated}, truncated.toStdString() + ", line "},
        {{"--no-flash", "-e", dir.path()},
         "Cannot Open: " + dir.path().toStdString() + " (a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SimulatedInstrument device;
        const Outcome r = runCli(QStringList{"-p", qs(device.path()), "-y"} << c.files);
        test::processPendingEvents();

        EXPECT_EQ(r.exitCode, 1);
        ASSERT_EQ(r.errLines().size(), 1u) << r.err;
        EXPECT_EQ(r.errLines()[0].rfind(c.message, 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(device.received().empty());
    }
}

TEST(Cli, RefusesBadUsageWithOneClearLine) {
    struct Case {
        QStringList args;
        std::string mentions;
    };
    const std::vector<Case> cases{
        {{"--marker", "70000"}, "--marker"},
        {{"--marker", "x"}, "--marker"},
        {{"--marker", "-1"}, "--marker"},
        {{"--max-retries", "0"}, "--max-retries"},
        {{"--search-timeout", "-1"}, "--search-timeout"},
        {{"--search-timeout", "soon"}, "--search-timeout"},
        {{"--bogus"}, "bogus"},
        {{"stray"}, "stray"},
        {{"--flash", "a.hex", "--no-flash"}, "--no-flash"},
        {{"-p"}, "-p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = runCli(c.args);
        EXPECT_EQ(r.exitCode, 2);
        ASSERT_EQ(r.errLines().size(), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, c.mentions)) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// --- Not found -----------------------------------------------------------------------------------

TEST(Cli, GivesUpTheSearchOnASilentPortAfterTheTimeOut) {
    FarEnd silent;
    const Outcome r =
        runCli({"-p", qs(silent.path()), "-y", "--search-timeout", "1", "-f", kHex, "-e", kEep});
    test::processPendingEvents();

    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(contains(r.err, "did not answer on " + silent.path() + " within 1 s")) << r.err;
    // Probed pass after pass, and sent nothing but probes.
    EXPECT_GE(silent.received().size(), 2u);
    EXPECT_TRUE(std::all_of(silent.received().begin(), silent.received().end(),
                            [](std::uint8_t b) { return b == kProbeByte; }));
}

TEST(Cli, NamedPortsThatCannotBeOpenedEndTheSearchAtOnce) {
    const std::string first = test::missingDevicePath();
    const std::string second = test::missingDevicePath();
    // No search time-out: only the failed opens can end this run.
    const Outcome r = runCli(
        {"-p", qs(first), "-p", qs(second), "-y", "--search-timeout", "0", "-f", kHex, "-e", kEep});

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3);
    const auto lines = r.errLines();
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0].rfind("Cannot open " + first + ": ", 0), 0u) << r.err;
    EXPECT_EQ(lines[1].rfind("Cannot open " + second + ": ", 0), 0u) << r.err;
}

TEST(Cli, ANamedPortThatCannotBeOpenedIsReportedAndTheOthersStillProbed) {
    const std::string missing = test::missingDevicePath();
    SimulatedInstrument device;
    const Outcome r =
        runCli({"-p", qs(missing), "-p", qs(device.path()), "-y", "-f", kHex, "-e", kEep});

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kProgrammed);
}

// --- Transfer failed -----------------------------------------------------------------------------

TEST(Cli, GivesUpAPageAfterTheRetryLimit) {
    struct Case {
        const char* name;
        sim::Faults faults;
    };
    sim::Faults refusing;
    refusing.refuse = 1.0;
    sim::Faults silent;
    silent.silence = 1.0;
    for (const Case& c : {Case{"refused", refusing}, Case{"unanswered", silent}}) {
        SCOPED_TRACE(c.name);
        SimulatedInstrument device(c.faults);
        const Outcome r =
            runCli({"-p", qs(device.path()), "-y", "--max-retries", "2", "-f", kHex, "-e", kEep});
        test::processPendingEvents();

        EXPECT_EQ(r.exitCode, 4);
        EXPECT_TRUE(contains(r.err,
                             "Flash page 1 of 20 was still refused or unanswered after 2 "
                             "retries in a row; giving up"))
            << r.err;
        EXPECT_TRUE(r.out.empty());
        const auto frames = framesAfterBoot(device.received());
        EXPECT_EQ(countCommand(frames, Command::PageStart), 3);  // the first try and 2 retries
        EXPECT_EQ(device.model().flashPagesWritten(), 0);
    }
}

TEST(Cli, EndsWithinTheRetryLimitWhenThePortIsLostDuringTheFlashPages) {
    // qxsim closes its terminal in the middle of flash page 2, as an unplugged adapter would.
    Process sim(QStringLiteral(QXSIM_PATH), {"--close-after-bytes", "400"});
    const std::string path = qxsimPath(sim);
    // With this many retries of 200 ms, only noticing the loss can end the run in the guard time.
    Process cli(QStringLiteral(QXBOOTER_CLI_PATH),
                {"-p", qs(path), "-y", "--max-retries", "1000", "-f", kHex, "-e", kEep});
    cli.closeInput();
    const Outcome r = cli.wait(5000);

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 4);
    // What happened, without a reason left over from an unrelated call.
    const auto lines = r.errLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Lost the connection to " + path + ": the device was disconnected or closed")
        << r.err;
    EXPECT_TRUE(contains(r.err, "Programming Flash")) << r.err;
    EXPECT_TRUE(r.out.empty());
}

TEST(Cli, EndOfInputAtTheResetPromptQuitsWithoutProgramming) {
    SimulatedInstrument device;
    const Outcome r = runCli({"-p", qs(device.path()), "-f", kHex, "-e", kEep});
    test::processPendingEvents();

    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(contains(r.err, std::string(kPrompt) + "\nNo answer to the reset prompt\n"))
        << r.err;
    EXPECT_EQ(device.received(), (Bytes{kProbeByte, kBootByte}));
}

TEST(Cli, InterruptedBySignalStopsSending) {
    struct Case {
        const char* name;
        int signal;
        sim::Faults faults;
        std::size_t sentBefore;  // bytes the device has seen when the signal goes
    };
    sim::Faults silent;
    silent.silence = 1.0;
    const std::vector<Case> cases{
        {"SIGINT while searching", SIGINT, {}, 1},
        {"SIGTERM while a page waits for its answer", SIGTERM, silent, 2 + kFrameSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The search needs a device that never answers; the transfer one that answers the probe.
        std::unique_ptr<FarEnd> far;
        if (c.signal == SIGINT) {
            far = std::make_unique<FarEnd>();
        } else {
            far = std::make_unique<SimulatedInstrument>(c.faults);
        }
        const std::string path = far->path();
        Process cli(QStringLiteral(QXBOOTER_CLI_PATH),
                    {"-p", qs(path), "-y", "--search-timeout", "0", "--max-retries", "1000", "-f",
                     kHex, "-e", kEep});
        cli.closeInput();
        ASSERT_TRUE(waitUntil([&] { return far->received().size() >= c.sentBefore; }));
        cli.signal(c.signal);
        const Outcome r = cli.wait(5000);

        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_TRUE(contains(r.err, "Interrupted\n")) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// --- Information
// -----------------------------------------------------------------------------------

TEST(Cli, HelpListsEveryOption) {
    const Outcome r = runCli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* option :
         {"-p, --port", "-f, --flash", "--no-flash", "-e, --eeprom", "--marker", "--send-boot",
          "-y, --yes", "--dry-run", "--list-ports", "--search-timeout", "--max-retries", "--trace",
          "-h, --help", "--version"}) {
        EXPECT_TRUE(contains(r.out, option)) << option;
    }
    EXPECT_EQ(r.out.rfind("Usage: qxbooter-cli [options]", 0), 0u) << r.out;
}

TEST(Cli, VersionAndPortList) {
    const Outcome version = runCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "qxbooter-cli 3.0\n");

    const Outcome ports = runCli({"--list-ports"});
    EXPECT_EQ(ports.exitCode, 0);
    std::string expected;
    for (const std::string& name : systemPortNames()) {
        expected += name + "\n";
    }
    EXPECT_EQ(ports.out, expected);
}

}  // namespace
}  // namespace qx
