// qxsim through its real device path, as a client program sees it.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "link/Frames.h"
#include "testkit/ChildProcess.h"
#include "testkit/PtyPair.h"
#include "tests/support/Bytes.h"

namespace qx {
namespace {

using test::bytesOf;
using testkit::openRaw;

// Only guards against a hang; nothing here measures time.
constexpr int kGuardMs = 10000;

// qxsim with its standard output and error on pipes.
testkit::ChildProcess qxsim(const std::vector<std::string>& args) {
    // Both outputs on pipes, so that firstLine() can give the device path and errors() what qxsim
    // reported.
    testkit::ChildOptions options;
    options.stdoutOnPipe = true;
    options.stderrOnPipe = true;
    options.guardMs = kGuardMs;
    return testkit::ChildProcess(QXSIM_PATH, args, options);
}

bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // False on a timeout (poll returns 0) and on a poll error alike.
    return ::poll(&p, 1, kGuardMs) == 1;
}

void send(int fd, const Bytes& bytes) {
    // A short write fails the test; as an ASSERT inside a helper it returns only from send, and
    // the caller goes on.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A memory qxsim wrote as binary.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration; a missing file
    // gives an empty Bytes.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes readLine(int fd) {
    Bytes line;
    std::uint8_t b = 0;
    // Byte by byte up to and including the line end; on a timeout or end of file the partial line
    // is returned, so a missing reply shows as a mismatch instead of a hang.
    while (waitReadable(fd) && ::read(fd, &b, 1) == 1) {
        line.push_back(b);
        if (b == kLineEnd) {
            break;
        }
    }
    return line;
}

class QxsimTest : public ::testing::Test {
  protected:
    // Named by the process id, so that test programs running at once use separate directories; it
    // is made in SetUp and removed with its contents in TearDown.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qxsim-test-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(QxsimTest, ProgramsOnePageThroughTheDeviceAndWritesTheFlashFile) {
    const std::string flashOut = (dir / "flash.bin").string();
    auto sim = qxsim({"--flash-out", flashOut, "--format", "bin", "--exit-after-download"});
    const std::string path = sim.firstLine();
    // rfind at position 0 only matches a prefix: the first line must be a path under /dev/.
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
    const int fd = openRaw(path);

    send(fd, {kProbeByte});
    EXPECT_EQ(readLine(fd), (Bytes{'I', 'W', 'R', 'X', 0x0D}));
    send(fd, {kBootByte});
    std::array<std::uint8_t, 64> data{};
    // The data runs 0x80 to 0xBF, and each block takes the 16 bytes at its offset.
    std::iota(data.begin(), data.end(), std::uint8_t{0x80});
    std::vector<Bytes> frames{bytesOf(pageStartFrame())};
    for (std::size_t o = 0; o < 64; o += 16) {
        frames.push_back(bytesOf(blockLoadFrame(
            static_cast<std::uint8_t>(o), std::span<const std::uint8_t, 16>(data.data() + o, 16))));
    }
    frames.push_back(bytesOf(flashWriteFrame(0)));
    // Each frame waits for its acknowledge before the next is sent.
    for (const Bytes& frame : frames) {
        send(fd, frame);
        EXPECT_EQ(readLine(fd), (Bytes{'A', 0x0D}));
    }
    send(fd, bytesOf(finishFrame()));
    send(fd, bytesOf(finishFrame()));

    EXPECT_EQ(sim.wait(), 0) << sim.errors();
    ::close(fd);
    const Bytes flash = readFile(flashOut);
    // The flash file holds the whole 7168-byte memory: the page at 0 and 0xFF in every other byte.
    ASSERT_EQ(flash.size(), static_cast<std::size_t>(7168));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 64, flash.end(), [](auto b) { return b == 0xFF; }));
}

// A client that wrote its last frames and ended before qxsim was scheduled to read them: the
// stop (SIGTERM, as the scripts end it) still takes them before the memories are written.
TEST_F(QxsimTest, StoppedItTakesWhatArrivedBeforeWritingTheMemories) {
    const std::string flashOut = (dir / "flash.bin").string();
    auto sim = qxsim({"--boot", "--flash-out", flashOut, "--format", "bin"});
    const int fd = openRaw(sim.firstLine());
    const std::array<std::uint8_t, 16> data{0x11, 0x22, 0x33};
    // While qxsim is stopped, the frames sit unread in the terminal and the SIGTERM stays pending;
    // after SIGCONT the test expects the page written from those frames, checked in the blocks at
    // 0 and 48.
    ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
    for (const Bytes& frame : {bytesOf(pageStartFrame()), bytesOf(blockLoadFrame(0, data)),
                               bytesOf(blockLoadFrame(16, data)), bytesOf(blockLoadFrame(32, data)),
                               bytesOf(blockLoadFrame(48, data)), bytesOf(flashWriteFrame(0))}) {
        send(fd, frame);
    }
    sim.signal(SIGTERM);  // pending until it runs again
    ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);
    EXPECT_EQ(sim.wait(), 0) << sim.errors();
    ::close(fd);
    const Bytes flash = readFile(flashOut);
    ASSERT_EQ(flash.size(), static_cast<std::size_t>(7168));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 48));
}

TEST_F(QxsimTest, ViolationsGiveExitStatus3AndAreNamed) {
    const std::string eepromOut = (dir / "eeprom.hex").string();
    auto sim = qxsim({"--boot", "--eeprom-out", eepromOut, "--exit-after-download"});
    const int fd = openRaw(sim.firstLine());
    const std::array<std::uint8_t, 16> data{};
    for (const Bytes& frame : {bytesOf(pageStartFrame()), bytesOf(blockLoadFrame(0, data)),
                               bytesOf(blockLoadFrame(16, data)), bytesOf(eepromWriteFrame(0)),
                               bytesOf(blockLoadFrame(8, data))}) {
        send(fd, frame);
        // The block-load at offset 8 is a violation yet still answered; it gives exit status 3 and
        // is named in the errors, while the page written before it reaches the file.
        EXPECT_EQ(readLine(fd), (Bytes{'A', 0x0D}));
    }
    send(fd, bytesOf(finishFrame()));
    EXPECT_EQ(sim.wait(), 3);
    EXPECT_NE(sim.errors().find("block-load at offset 8"), std::string::npos);
    std::ifstream in(eepromOut);
    std::string first;
    std::getline(in, first);
    // An Intel HEX data record of 16 zero bytes at address 0; its checksum is the two's complement
    // of 0x10, which is 0xF0.
    EXPECT_EQ(first, ":1000000000000000000000000000000000000000F0");
    ::close(fd);
}

TEST_F(QxsimTest, CloseAfterBytesHangsTheLineUp) {
    auto sim = qxsim({"--close-after-bytes", "3"});
    const int fd = openRaw(sim.firstLine());
    // Four bytes go out while qxsim closes after three, so the device reports a hangup and a read
    // gives 0 or an error, while qxsim itself exits 0.
    send(fd, {kBootByte, 0x53, 0x00, 0x45});
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kGuardMs), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    std::uint8_t b;
    EXPECT_LE(::read(fd, &b, 1), 0);
    EXPECT_EQ(sim.wait(), 0) << sim.errors();
    ::close(fd);
}

// -h and -v as qxbooter and qxbooter-cli take them; they answer before any terminal is made.
TEST_F(QxsimTest, ShortAndLongHelpAndVersionAnswerAndEnd) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string output;  // what the output starts with
        std::string errors;
    } cases[] = {
        {{"-v"}, 0, "qxsim 3.0\n", ""},
        {{"--version"}, 0, "qxsim 3.0\n", ""},
        {{"--boot", "-v", "--seed", "x"}, 0, "qxsim 3.0\n", ""},
        {{"-h"}, 0, "Usage: qxsim [OPTION]...\n", ""},
        {{"-x"}, 2, "", "qxsim: unknown option -x\n"},
    };
    for (const auto& c : cases) {
        auto sim = qxsim(c.args);
        EXPECT_EQ(sim.wait(), c.status) << c.args[0];
        // Collects what is left on the pipes after the exit, before the output is compared.
        sim.readAvailable();
        EXPECT_EQ(sim.output().substr(0, c.output.size()), c.output) << c.args[0];
        // The version output must be that line and nothing more.
        if (c.output == "qxsim 3.0\n") {
            EXPECT_EQ(sim.output(), c.output);
        }
        EXPECT_EQ(sim.errors().substr(0, c.errors.size()), c.errors) << c.args[0];
    }
}

// The help is laid out from the options' table: a change to the table shows here as text.
TEST_F(QxsimTest, HelpIsTheStoredText) {
    std::ifstream stored(QXSIM_HELP, std::ios::binary);
    ASSERT_TRUE(stored) << QXSIM_HELP;
    const std::string expected{std::istreambuf_iterator<char>(stored),
                               std::istreambuf_iterator<char>()};
    auto sim = qxsim({"--help"});
    EXPECT_EQ(sim.wait(), 0);
    sim.readAvailable();
    // Compared byte for byte with the stored file.
    EXPECT_EQ(sim.output(), expected);
}

}  // namespace
}  // namespace qx
