// qxbooter-cli end to end: the real binary on one end of a pseudo-terminal, the simulated
// instrument (in-process, or qxsim) on the other.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "download/HexImage.h"
#include "link/Frames.h"
#include "serial/PortList.h"
#include "testkit/ChildProcess.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/Bytes.h"
#include "tests/support/FarEnd.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::bytesOf;
using test::FarEnd;
using test::Outcome;
using test::Process;
using test::runCli;
using test::SimulatedInstrument;
using test::waitUntil;

// End-to-end tests that run the qxbooter-cli binary as a child process against the far end of a
// pseudo-terminal. The far end is a SimulatedInstrument, a FarEnd with a hand-written responder,
// or a separate qxsim process that prints its device path first. Each test builds a command line,
// then checks the exit code, the exact standard output, the lines on standard error, and often the
// memories or the bytes the far end received. Grouped by outcome, the expected exit codes are 0
// for programmed, 1 for a file error, 2 for bad usage, 3 for no device found, and 4 for a failed
// or interrupted transfer. The helpers near the top cut received bytes into frames and build
// altered replies and files.
const QString kSamples = QStringLiteral(QX_SAMPLES);
const QString kHex = kSamples + "/QX.hex";
const QString kEep = kSamples + "/QX.eep";
// The whole of standard output after a successful download; tests compare it for equality, newline
// included.
const char kProgrammed[] = "Version 3.0 Programmed\n";
// Printed on standard error when -y is absent; tests wait for it before writing Enter or sending a
// signal.
const char kPrompt[] = "Reset QX then press Enter to proceed (Ctrl-C to quit)";

// The expected flash contents: the sample HEX loaded with the flash size and page size, so its
// bytes can be compared with the model's flash byte for byte.
HexImage sampleFlash() {
    return loadHex(QX_SAMPLES "/QX.hex", kFlashSize, kFlashPageSize);
}

// The expected EEPROM contents before the marker is applied to bytes 2 and 3.
HexImage sampleEeprom() {
    return loadHex(QX_SAMPLES "/QX.eep", kEepromSize, kEepromPageSize);
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The frames our side sent after the instrument identified itself (everything after the 'Z'),
// cut into 34-byte frames; raw commands are not expected here.
std::vector<Bytes> framesAfterBoot(const Bytes& received) {
    // Empty when no boot byte was received. Only the first kBootByte counts, so a later byte of
    // the same value inside a frame does not restart the cut.
    std::vector<Bytes> frames;
    const auto z = std::find(received.begin(), received.end(), kBootByte);
    if (z == received.end()) {
        return frames;
    }
    // The loop stops once fewer than kFrameSize bytes remain, so a trailing partial frame is
    // dropped. With 34-byte frames, 70 bytes after the Z give two frames and 2 leftover bytes.
    for (auto at = z + 1; received.end() - at >= static_cast<long>(kFrameSize); at += kFrameSize) {
        frames.emplace_back(at, at + kFrameSize);
    }
    return frames;
}

int countCommand(const std::vector<Bytes>& frames, Command code) {
    // A frame matches when its byte 2 is 0x4C and its byte 3 is the command code. Every frame from
    // framesAfterBoot is long enough to index bytes 2 and 3.
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [code](const Bytes& f) {
        return f[2] == 0x4C && f[3] == static_cast<std::uint8_t>(code);
    }));
}

// The device path qxsim prints first.
std::string qxsimPath(Process& sim) {
    // An EXPECT rather than an ASSERT: a missing line fails the test but still returns the empty
    // path to the caller.
    const std::string path = sim.firstLine();
    EXPECT_FALSE(path.empty());
    return path;
}

// --- Programming ---------------------------------------------------------------------------------

struct DownloadCase {
    // Also used as the test's name suffix, so it holds only letters and digits.
    const char* name;
    // Appended after the fixed arguments, so a case can add options such as --marker or
    // --send-boot.
    QStringList extra;
    // Chooses between -f with the sample HEX and --no-flash.
    bool withFlash;
    std::optional<std::uint16_t> marker;  // none: the file's bytes 2 and 3 stay
};

// Lets gtest print a parameter by its name instead of by its raw bytes.
void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadTest, LeavesTheFilesInTheInstrumentsMemories) {
    const DownloadCase& c = GetParam();
    SimulatedInstrument device;
    // -y skips the reset prompt, so the run needs no input.
    QStringList args{"-p", qs(device.path()), "-y", "-e", kEep};
    args << (c.withFlash ? QStringList{"-f", kHex} : QStringList{"--no-flash"}) << c.extra;

    const Outcome r = runCli(args);

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kProgrammed);
    EXPECT_TRUE(device.model().violations().empty());
    // Without flash the test expects the flash to stay fully erased, every byte 0xFF.
    Bytes flash = c.withFlash ? sampleFlash().bytes : Bytes(kFlashSize, 0xFF);
    Bytes eeprom = sampleEeprom().bytes;
    // The marker is written little-endian: 0x1234 puts 0x34 in byte 2 and 0x12 in byte 3, and the
    // default 1 gives bytes 1 and 0.
    if (c.marker) {
        eeprom[2] = static_cast<std::uint8_t>(*c.marker & 0xFF);
        eeprom[3] = static_cast<std::uint8_t>(*c.marker >> 8);
    }
    EXPECT_EQ(bytesOf(device.model().flash()), flash);
    EXPECT_EQ(bytesOf(device.model().eeprom()), eeprom);
}

// Defaults and EepromOnly pass no --marker yet expect marker 1, while --marker 0 expects the
// file's own bytes 2 and 3 to stay.
INSTANTIATE_TEST_SUITE_P(
    Cli, DownloadTest,
    ::testing::Values(DownloadCase{"Defaults", {}, true, 1},
                      DownloadCase{"MarkerZeroKeepsTheFilesBytes", {"--marker", "0"}, true, {}},
                      DownloadCase{"MarkerInHex", {"--marker", "0x1234"}, true, 0x1234},
                      DownloadCase{"EepromOnly", {}, false, 1},
                      DownloadCase{"EntrySequenceFirst", {"--send-boot"}, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The instrument, with the acknowledges numbered in `replaced` (from 1) answered otherwise.
FarEnd::Responder withAcksReplaced(sim::Instrument& model, std::map<int, Bytes> replaced) {
    // The model is captured by reference, so it must outlive the responder; each test declares it
    // before the FarEnd. The counter persists across calls, so numbering runs over the whole
    // session.
    return [&model, replaced = std::move(replaced), acks = 0](ByteView received) mutable {
        std::vector<Bytes> out = model.receive(received);
        for (Bytes& chunk : out) {
            // Only a chunk that is exactly an acknowledge with its line end is counted. The
            // pre-increment makes the first one number 1, and a replacement is not counted again.
            if (chunk == Bytes{kAck, kLineEnd}) {
                if (const auto r = replaced.find(++acks); r != replaced.end()) {
                    chunk = r->second;
                }
            }
        }
        return out;
    };
}

// A line of count copies of byte; repeated(3, 'X') gives X X X followed by kLineEnd.
Bytes repeated(std::size_t count, std::uint8_t byte, bool lineEnd = true) {
    Bytes bytes(count, byte);
    if (lineEnd) {
        bytes.push_back(kLineEnd);
    }
    return bytes;
}

// The start of the text, enough to see what went wrong without pages of it.
std::string head(const std::string& text) {
    // substr on a shorter string returns all of it, so short output passes through whole.
    return text.substr(0, 2000);
}

TEST(Cli, AnUnexpectedReplyIsReportedOnOneLineAndTheDownloadGoesOn) {
    // The third acknowledge turns into a line holding only an escaped CR.
    sim::Instrument model;
    // Only the third acknowledge changes; every other reply of the model reaches the binary as it
    // is.
    FarEnd device(withAcksReplaced(model, {{3, {kEscape, 0xF2, kLineEnd}}}));
    const Outcome r = runCli({"-p", qs(device.path()), "-y", "-f", kHex, "-e", kEep});

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kProgrammed);
    const auto lines = r.errLines();
    // The escaped CR must be reported as the printable \x0D, on exactly one line of standard
    // error.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unexpected Response \\x0D"), 1) << r.err;
    EXPECT_TRUE(model.violations().empty());
    // The flash still matches the whole sample, so the download went on past the odd reply.
    EXPECT_EQ(bytesOf(model.flash()), sampleFlash().bytes);
}

TEST(Cli, LongReplyLinesKeepTheirMeaningAndAreReportedShortened) {
    // The third acknowledge is 256 KiB of A, still an acknowledge; the fifth is 100 KiB of X.
    const std::string reported =
        "Unexpected Response " + std::string(40, 'X') + "... (102400 bytes)";
    // The trace shows a received line as "<" and then hex pairs. It cuts after 40 bytes of 0x41
    // and gives the length, 256 × 1024 = 262144, again without the line end.
    std::string longAckTrace = "<";
    for (int i = 0; i < 40; ++i) {
        longAckTrace += " 41";
    }
    longAckTrace += " ... (262144 bytes)";
    // Each pass uses a fresh model and far end, so the acknowledge numbering starts over.
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "with --trace" : "without --trace");
        sim::Instrument model;
        FarEnd device(withAcksReplaced(
            model, {{3, repeated(256 * 1024, kAck)}, {5, repeated(100 * 1024, 'X')}}));
        QStringList args{"-p", qs(device.path()), "-y", "-f", kHex, "-e", kEep};
        if (trace) {
            args << "--trace";
        }
        const Outcome r = runCli(args);

        EXPECT_EQ(r.exitCode, 0) << head(r.err);
        EXPECT_EQ(r.out, kProgrammed);
        EXPECT_EQ(bytesOf(model.flash()), sampleFlash().bytes);
        EXPECT_TRUE(model.violations().empty());
        const auto lines = r.errLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), reported), 1) << head(r.err);
        // About what a run without long lines prints: a trace is some 15 KB, the rest 1 KB.
        EXPECT_LT(r.err.size(), trace ? 32768u : 2048u) << head(r.err);
        if (trace) {
            // ends_with, because each trace line begins with a timestamp.
            EXPECT_EQ(std::count_if(
                          lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.ends_with(longAckTrace); }),
                      1)
                << head(r.err);
        }
    }
}

TEST(Cli, AStormOfEmptyLinesIsReportedOnceAndCounted) {
    // The first frame is answered with 100000 empty lines; the page is sent again and goes on.
    sim::Instrument model;
    // 100000 line ends with nothing between them: the first empty line is reported, and the
    // remaining 100000 − 1 = 99999 are only counted.
    FarEnd device(withAcksReplaced(model, {{1, Bytes(100000, kLineEnd)}}));
    const Outcome r = runCli({"-p", qs(device.path()), "-y", "-f", kHex, "-e", kEep});

    EXPECT_EQ(r.exitCode, 0) << head(r.err);
    EXPECT_EQ(r.out, kProgrammed);
    EXPECT_EQ(bytesOf(model.flash()), sampleFlash().bytes);
    const auto lines = r.errLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unexpected Response "), 1) << head(r.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "... and 99999 more unexpected replies"), 1)
        << head(r.err);
    EXPECT_LT(r.err.size(), 2048u) << head(r.err);
}

TEST(Cli, AFloodWithoutALineEndLeavesTheMemoryAsItWas) {
    // The device identifies itself, then answers the first frame with 32 MiB of A and no CR:
    // one line that never ends, while the page is sent again every 200 ms.
    bool identified = false;
    // A responder that answers only the first probe with the identification and then never
    // acknowledges a frame.
    FarEnd device([&](ByteView received) {
        std::vector<Bytes> out;
        // The flag keeps later probes from being answered again.
        if (!identified &&
            std::find(received.begin(), received.end(), kProbeByte) != received.end()) {
            identified = true;
            out.push_back({'I', 'W', 'R', 'X', kLineEnd});
        }
        return out;
    });
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer holds freed memory back before reusing it (some 125 MiB of this flood's
    // reads); what is measured here is the program's own bound, not the sanitizer's quarantine.
    const QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asanOptions + ":quarantine_size_mb=0");
#endif
    // A thousand retries keep the binary resending during the whole flood instead of giving up.
    Process cli(QStringLiteral(QXBOOTER_CLI_PATH),
                {"-p", qs(device.path()), "-y", "--max-retries", "1000", "-f", kHex, "-e", kEep});
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer option is set only around the construction of cli; afterwards the earlier
    // value is restored.
    qputenv("ASAN_OPTIONS", asanOptions);
#endif
    cli.closeInput();
    // 2 + kFrameSize is the probe, the boot byte and the first frame, so the baseline is taken
    // once the first page has started.
    ASSERT_TRUE(waitUntil([&] { return device.received().size() >= 2 + kFrameSize; }));
    const long before = cli.peakResidentKb();
    // 32 << 20 is 33554432 bytes, all the same byte and with no line end.
    device.flood(kAck, std::uint64_t{32} << 20);
    ASSERT_TRUE(waitUntil([&] { return device.floodLeft() == 0; }, 60000));
    const long after = cli.peakResidentKb();
    // The run cannot finish by itself, so SIGINT ends it; exit code 4 is what an interrupted run
    // returns.
    cli.signal(SIGINT);
    const Outcome r = cli.wait();

    EXPECT_EQ(r.exitCode, 4) << head(r.err);
    ASSERT_GT(before, 0);
    // The peak resident size may grow by less than 8 × 1024 KiB (8 MiB) while 32 MiB arrive as one
    // unfinished line.
    EXPECT_LT(after - before, 8 * 1024)
        << "peak resident " << before << " KiB before the flood, " << after << " KiB after";
}

TEST(Cli, PromptThenEnterProgramsThroughQxsim) {
    QTemporaryDir dir;
    const QString flashOut = dir.filePath("flash.bin");
    const QString eepromOut = dir.filePath("eeprom.bin");
    // qxsim writes both memories as raw binary files and exits after the download, so sim.wait()
    // returns.
    Process sim(QStringLiteral(QXSIM_PATH), {"--flash-out", flashOut, "--eeprom-out", eepromOut,
                                             "--format", "bin", "--exit-after-download"});
    const std::string path = qxsimPath(sim);

    // No -y here, so the binary prints the reset prompt and waits for a line on standard input.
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
    // The default marker 1 lands little-endian in bytes 2 and 3.
    expectedEeprom[2] = 1;
    expectedEeprom[3] = 0;
    EXPECT_EQ(Bytes(f.begin(), f.end()), sampleFlash().bytes);
    EXPECT_EQ(Bytes(e.begin(), e.end()), expectedEeprom);
}

TEST(Cli, PrintsPlainProgressLinesWhenStderrIsNotATerminal) {
    SimulatedInstrument device;
    const Outcome r = runCli({"-p", qs(device.path()), "-y", "-f", kHex, "-e", kEep});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Standard error is captured rather than a terminal, so no carriage-return redraws are
    // allowed.
    EXPECT_FALSE(contains(r.err, "\r"));
    std::vector<std::string> progress;
    for (const std::string& line : r.errLines()) {
        // rfind with position 0 tests whether the line starts with "Programming".
        if (line.rfind("Programming", 0) == 0) {
            progress.push_back(line);
        }
    }
    // 20 flash pages move 5% each: one line per whole ten; 2 EEPROM pages, 50% each.
    std::vector<std::string> expected;
    // The expected flash lines are 0% through 90% in steps of ten, ten lines, and are followed by
    // the three EEPROM lines.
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

    // Optional leading spaces, a timestamp with six decimals, ">" for sent or "<" for received,
    // then one or more hex pairs, each after a space.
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
        // Timestamps must never decrease from one trace line to the next.
        EXPECT_GE(stamp, last) << line;
        last = stamp;
        Bytes bytes;
        // Starting at 1 and stepping by 3 skips the space before each pair: in " 5A 0D", i = 1
        // reads 5A and i = 4 reads 0D.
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
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(replies[0], (Bytes{'I', 'W', 'R', 'X'}));
    EXPECT_TRUE(std::all_of(replies.begin() + 1, replies.end(),
                            [](const Bytes& l) { return l == Bytes{kAck}; }));
}

// --- Touching no port ----------------------------------------------------------------------------

struct DryRunCase {
    const char* name;
    QStringList args;
    // The exact standard output expected from the dry run.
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
    // Pending events are processed before the check that the far end received nothing.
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

// File names are bytes: one that is not UTF-8 opens, and every message shows it printable.
TEST(Cli, OpensFileNamesInAnyEncodingAndShowsThemEscaped) {
    QTemporaryDir dir;
    // encodeName gives the folder's bytes in the local encoding, so the paths built from it are
    // byte strings.
    const std::filesystem::path folder = QFile::encodeName(dir.path()).toStdString();
    // 0xFF and 0xFE never occur in UTF-8; the expected output shows them as \xFF and \xFE.
    const std::string flash = "fw\xFF\xFE.hex";
    // The literal is split because a hex escape takes every hex digit that follows, and "\xBCf"
    // would be read as one escape.
    const std::string eeprom =
        "Pr\xC3\xBC"
        "fung.eep";  // valid UTF-8, shown as it is
    std::filesystem::copy_file(QX_SAMPLES "/QX.hex", folder / flash);
    std::filesystem::copy_file(QX_SAMPLES "/QX.eep", folder / eeprom);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--dry-run", "-f", flash, "-e", eeprom},
         0,
         "fw\\xFF\\xFE.hex: 1218 bytes, 20 pages of 64\n" + eeprom +
             ": 40 bytes, 2 pages of 32, firmware version 3.0\n",
         ""},
        {{"--dry-run", "--flash=gone\xFF\n.hex", "-e", eeprom},
         1,
         "",
         "Cannot Open: gone\\xFF\\x0A.hex (no such file)\n"},
        {{"--dry-run", "-f", flash, "-e", eeprom, "stray\xFF"},
         2,
         "",
         "qxbooter-cli: unexpected argument 'stray\\xFF' (see qxbooter-cli --help)\n"},
    };
    for (const Case& c : cases) {
        // The third argument labels any failure within the loop.
        SCOPED_TRACE(c.args[2]);
        // ChildProcess takes the arguments as std::string bytes, and output goes to files that are
        // read back in binary, so the comparison is byte for byte.
        testkit::ChildOptions options;
        options.stdoutFile = folder / "out.txt";
        options.stderrFile = folder / "err.txt";
        options.workDir = folder;
        options.guardMs = 10000;
        testkit::ChildProcess cli(QXBOOTER_CLI_PATH, c.args, options);
        EXPECT_EQ(cli.wait(), c.exitCode);
        const auto text = [](const std::filesystem::path& file) {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        EXPECT_EQ(text(options.stdoutFile), c.out);
        EXPECT_EQ(text(options.stderrFile), c.err);
    }
}

// A copy of a sample with one line changed.
QString writeVariant(const QTemporaryDir& dir, const QString& sample, const QString& name,
                     const std::function<void(QStringList&)>& change) {
    // The sample is read as Latin-1, so every byte maps to one character and back when it is
    // written with toLatin1.
    QFile in(sample);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    // SkipEmptyParts drops empty lines, and the join below ends the copy with exactly one newline.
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
        // The trailing whitespace is trimmed first, so the last character is a hex digit. It is
        // flipped between '0' and '1', so "…A0" becomes "…A1" and the checksum no longer matches.
        line[line.size() - 1] = line.back() == '0' ? '1' : '0';
    });
    const QString truncated =
        writeVariant(dir, kEep, "truncated.eep", [](QStringList& lines) { lines.removeLast(); });
    const QString missing = dir.filePath("missing.hex");
    // Files that once made the run wait for ever or read without end.
    const QString fifo = dir.filePath("fifo.hex");
    // Opening a FIFO for reading waits until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString oversized = dir.filePath("oversized.hex");
    {
        QFile file(oversized);
        // resize makes a 64 << 20 = 67108864-byte file without writing data, the size the message
        // quotes.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(64 << 20));  // a hole
    }
    const QString badEarly = dir.filePath("bad-early.hex");  // 3 MB, the fault on line 2
    {
        QFile file(badEarly);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(":0100000055AA\n:01g" + QByteArray(3 << 20, '0') + "\n:00000001FF\n");
    }
    struct Case {
        QStringList files;
        // Only a prefix is compared, so the text after it may vary.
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
        {{"-f", fifo, "-e", kEep}, fifo.toStdString() + ": not a regular file"},
        {{"-f", kHex, "-e", "/dev/zero"}, "/dev/zero: not a regular file"},
        {{"-f", oversized, "-e", kEep},
         oversized.toStdString() +
             ": too large to be a HEX image (67108864 bytes; the limit is 4 MiB)"},
        {{"-f", badEarly, "-e", kEep},
         badEarly.toStdString() + ", line 2: invalid character 'g' at column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SimulatedInstrument device;
        // -y keeps the run from waiting at the prompt, so an empty received buffer shows the port
        // was never written.
        const Outcome r = runCli(QStringList{"-p", qs(device.path()), "-y"} << c.files);
        test::processPendingEvents();

        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        ASSERT_EQ(r.errLines().size(), 1u) << r.err;
        // rfind at position 0 returns 0 only when the line starts with the message.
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
        {{"--help-all"}, "Unknown option 'help-all'"},
        {{"--watch", "--search-timeout", "5"}, "--search-timeout and --watch exclude each other"},
        {{"--watch", "--count", "2"}, "--count and --watch exclude each other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // No port is named in these cases; the check is only that usage errors end with exit 2 and
        // a single line.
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
    // The message names the port and the timeout of 1 s that was given.
    EXPECT_TRUE(contains(r.err, "did not answer on " + silent.path() + " within 1 s")) << r.err;
    // Probed pass after pass, and sent nothing but probes.
    EXPECT_GE(silent.received().size(), 2u);
    EXPECT_TRUE(std::all_of(silent.received().begin(), silent.received().end(),
                            [](std::uint8_t b) { return b == kProbeByte; }));
}

TEST(Cli, NamedPortsThatCannotBeOpenedEndTheSearchAtOnce) {
    // Two separate paths, each for a device that does not exist.
    const std::string first = test::missingDevicePath();
    const std::string second = test::missingDevicePath();
    // No search time-out: only the failed opens can end this run.
    const Outcome r = runCli(
        {"-p", qs(first), "-p", qs(second), "-y", "--search-timeout", "0", "-f", kHex, "-e", kEep});

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3);
    const auto lines = r.errLines();
    // One line per port; only the second, last line carries the hint about the adapter.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "Cannot open " + first + ": No such file or directory") << r.err;
    // The last word says what to check, once.
    EXPECT_EQ(lines[1], "Cannot open " + second +
                            ": No such file or directory; check that the adapter is plugged in "
                            "and its driver loaded (dmesg shows it), and that brltty has not "
                            "taken it (it claims CH340 and CP210x adapters)")
        << r.err;
}

// Qt's --help-all is not offered: it used to be ignored, and the run went on to program.
TEST(Cli, HelpAllIsAUsageErrorThatTouchesNoPort) {
    SimulatedInstrument device;
    // --help-all comes first, so the test also shows the remaining arguments are not acted on.
    const Outcome r = runCli({"--help-all", "-y", "-p", qs(device.path()), "-f", kHex, "-e", kEep});
    test::processPendingEvents();
    EXPECT_EQ(r.exitCode, 2);
    // The whole of standard error, newline included.
    EXPECT_EQ(r.err, "qxbooter-cli: Unknown option 'help-all'. (see qxbooter-cli --help)\n");
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(device.received().empty());
}

// A file, a folder or a device that is no terminal opens, but is no serial port, and says so.
TEST(Cli, ANamedPortThatIsNoTerminalIsNotASerialPort) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A copy of the sample HEX is used as the port name.
    const std::string file = QDir(dir.path()).filePath("QX.hex").toStdString();
    ASSERT_TRUE(QFile::copy(kHex, qs(file)));
    // /dev/zero: no other test opens it as a port, so Qt's lock file for it is this test's.
    for (const std::string& port : {file, dir.path().toStdString(), std::string("/dev/zero")}) {
        SCOPED_TRACE(port);
        const Outcome r =
            runCli({"-p", qs(port), "-y", "--search-timeout", "0", "-f", kHex, "-e", kEep});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 3);
        // Exit code 3 and a single line naming the port.
        EXPECT_EQ(r.err, "Cannot open " + port + ": not a serial port\n");
    }
}

TEST(Cli, ANamedPortThatCannotBeOpenedIsReportedAndTheOthersStillProbed) {
    const std::string missing = test::missingDevicePath();
    SimulatedInstrument device;
    // The missing port is named before the working one, so the search must pass the failure and
    // reach the second.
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
    // With refuse set to 1.0 in one case and silence set to 1.0 in the other, the first flash page
    // never succeeds, as the expectations below show.
    sim::Faults refusing;
    refusing.refuse = 1.0;
    sim::Faults silent;
    silent.silence = 1.0;
    for (const Case& c : {Case{"refused", refusing}, Case{"unanswered", silent}}) {
        SCOPED_TRACE(c.name);
        SimulatedInstrument device(c.faults);
        // --max-retries 2 allows two retries after the first try.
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
        // 1 try + 2 retries = 3 page starts.
        EXPECT_EQ(countCommand(frames, Command::PageStart), 3);  // the first try and 2 retries
        // No flash page was written, so the failing page left the memory as it was.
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
    // The 5000 limit is the guard time in which the run must end.
    const Outcome r = cli.wait(5000);

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 4);
    // What happened, without a reason left over from an unrelated call.
    const auto lines = r.errLines();
    ASSERT_FALSE(lines.empty());
    // The last line must be this specific report of the lost connection.
    EXPECT_EQ(lines.back(),
              "Lost the connection to " + path + ": the device was disconnected or closed")
        << r.err;
    EXPECT_TRUE(contains(r.err, "Programming Flash")) << r.err;
    EXPECT_TRUE(r.out.empty());
}

// Bytes a whole download puts on the line with -y: the probe, the boot byte, every page's
// frames and the two finish frames.
int bytesOfAWholeDownload() {
    // With 20 flash pages and 2 EEPROM pages this is 120 + 8 + 2 = 130 frames, or 2 + 130 × 34 =
    // 4422 bytes.
    const int frames = 6 * sampleFlash().pages + 4 * sampleEeprom().pages + 2;
    return 2 + frames * static_cast<int>(kFrameSize);
}

TEST(Cli, ADeviceThatLeavesOnceItHasBothFinishFramesWasProgrammed) {
    struct Case {
        const char* name;
        int closeAfterBytes;
        int exitCode;
    };
    const int whole = bytesOfAWholeDownload();
    // Closing after every byte still counts as programmed, while closing one frame short, after
    // the first finish frame, is a failure with exit code 4.
    const Case cases[] = {
        {"with the last byte of the second finish frame", whole, 0},
        {"with the first finish frame only", whole - static_cast<int>(kFrameSize), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process sim(QStringLiteral(QXSIM_PATH),
                    {"--close-after-bytes", QString::number(c.closeAfterBytes)});
        const std::string path = qxsimPath(sim);
        const Outcome r = runCli({"-p", qs(path), "-y", "-f", kHex, "-e", kEep});
        // qxsim reports on its own standard error the byte count after which it closed.
        const Outcome s = sim.wait();

        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(contains(
            s.err, "closing the line after " + std::to_string(c.closeAfterBytes) + " bytes"))
            << s.err;
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(r.out, kProgrammed);
            EXPECT_FALSE(contains(r.err, "Lost the connection")) << r.err;
        } else {
            EXPECT_TRUE(r.out.empty());
            EXPECT_TRUE(contains(r.err, "Lost the connection to " + path)) << r.err;
        }
    }
}

TEST(Cli, EndOfInputAtTheResetPromptQuitsWithoutProgramming) {
    SimulatedInstrument device;
    // No -y, and runCli gives no input here, so the prompt meets end of input.
    const Outcome r = runCli({"-p", qs(device.path()), "-f", kHex, "-e", kEep});
    test::processPendingEvents();

    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(contains(r.err, std::string(kPrompt) + "\nNo answer to the reset prompt\n"))
        << r.err;
    // Only the probe and the boot byte were sent: the prompt comes after the boot byte and before
    // any frame.
    EXPECT_EQ(device.received(), (Bytes{kProbeByte, kBootByte}));
}

TEST(Cli, InterruptedBySignalStopsSending) {
    struct Case {
        const char* name;
        int signal;
        sim::Faults faults;
        // 1 is a probe during the search, 2 is the probe and the boot byte before the prompt, and
        // 2 + kFrameSize is the first frame sent.
        std::size_t sentBefore;  // bytes the device has seen when the signal goes
        bool prompt;             // waits at the reset prompt, standard input open
    };
    sim::Faults silent;
    silent.silence = 1.0;
    const std::vector<Case> cases{
        {"SIGINT while searching", SIGINT, {}, 1, false},
        {"SIGTERM while a page waits for its answer", SIGTERM, silent, 2 + kFrameSize, false},
        {"SIGINT at the reset prompt", SIGINT, {}, 2, true},
        {"SIGTERM at the reset prompt", SIGTERM, {}, 2, true},
        {"SIGHUP while a page waits for its answer", SIGHUP, silent, 2 + kFrameSize, false},
        {"SIGHUP at the reset prompt", SIGHUP, {}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The search needs a device that never answers; the others one that answers the probe.
        std::unique_ptr<FarEnd> far;
        // Only the searching case needs a silent port; it is the one SIGINT case without the
        // prompt.
        if (c.signal == SIGINT && !c.prompt) {
            far = std::make_unique<FarEnd>();
        } else {
            // SimulatedInstrument is held through a FarEnd pointer, so far->received() works for
            // both kinds.
            far = std::make_unique<SimulatedInstrument>(c.faults);
        }
        const std::string path = far->path();
        // --search-timeout 0 and a thousand retries leave the signal as the only thing that can
        // end the run.
        QStringList args{
            "-p", qs(path), "--search-timeout", "0", "--max-retries", "1000", "-f", kHex,
            "-e", kEep};
        // Without -y the run stops at the reset prompt and keeps standard input open.
        if (!c.prompt) {
            args << "-y";
        }
        Process cli(QStringLiteral(QXBOOTER_CLI_PATH), args);
        if (c.prompt) {
            ASSERT_TRUE(waitUntil([&] { return contains(cli.errSoFar(), kPrompt); }));
        } else {
            cli.closeInput();
        }
        // The signal is sent only once the far end has received sentBefore bytes, so it arrives in
        // the intended phase.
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
          "--all", "--count <N>", "--json", "-h, --help", "--version"}) {
        EXPECT_TRUE(contains(r.out, option)) << option;
    }
    // Standard output must begin with the usage line.
    EXPECT_EQ(r.out.rfind("Usage: qxbooter-cli [options]", 0), 0u) << r.out;
}

// The man page is made from this text, and scripts read it: it changes only on purpose.
TEST(Cli, HelpIsTheStoredText) {
    // QX_CLI_HELP names the stored file; it is read in binary so line endings are compared
    // exactly.
    std::ifstream stored(QX_CLI_HELP, std::ios::binary);
    ASSERT_TRUE(stored) << QX_CLI_HELP;
    const std::string expected{std::istreambuf_iterator<char>(stored),
                               std::istreambuf_iterator<char>()};
    const Outcome r = runCli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected);
    // --help must write nothing to standard error.
    EXPECT_EQ(r.err, "");
}

TEST(Cli, VersionAndPortList) {
    const Outcome version = runCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "qxbooter-cli 3.0\n");

    // The name first on each line, what is known of the port after it.
    const Outcome ports = runCli({"--list-ports"});
    EXPECT_EQ(ports.exitCode, 0);
    std::string names;
    std::istringstream lines(ports.out);
    // Each line is cut at its first space; a line without a space is kept whole, because find
    // returns npos.
    for (std::string line; std::getline(lines, line);) {
        names += line.substr(0, line.find(' ')) + "\n";
    }
    std::string expected;
    for (const std::string& name : systemPortNames()) {
        expected += name + "\n";
    }
    // The names must match systemPortNames in the same order, one per line.
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace qx
