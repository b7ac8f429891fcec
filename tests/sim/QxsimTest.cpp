// qxsim through its real device path, as a client program sees it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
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

namespace qx {
namespace {

// Only guards against a hang; nothing here measures time.
constexpr int kGuardMs = 10000;

template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// A running qxsim with its standard output and error on pipes.
class Qxsim {
  public:
    explicit Qxsim(std::vector<std::string> args) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char*> argv{const_cast<char*>(QXSIM_PATH)};
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(QXSIM_PATH, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Qxsim() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    std::string firstLine() {
        std::string line;
        char c;
        while (waitReadable(out_) && ::read(out_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    // Exit status once it ended on its own; -1 if it did not within the guard.
    int wait() {
        for (int ms = 0; ms < kGuardMs && status_ < 0; ms += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            } else {
                ::usleep(10000);
            }
        }
        return status_;
    }

    std::string errors() {
        std::string text;
        char buffer[512];
        ssize_t n;
        while (waitReadable(err_, 0) && (n = ::read(err_, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    static bool waitReadable(int fd, int ms = kGuardMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
};

int openRaw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

void send(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes readLine(int fd) {
    Bytes line;
    std::uint8_t b = 0;
    while (Qxsim::waitReadable(fd) && ::read(fd, &b, 1) == 1) {
        line.push_back(b);
        if (b == kLineEnd) {
            break;
        }
    }
    return line;
}

class QxsimTest : public ::testing::Test {
  protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qxsim-test-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(QxsimTest, ProgramsOnePageThroughTheDeviceAndWritesTheFlashFile) {
    const std::string flashOut = (dir / "flash.bin").string();
    Qxsim sim({"--flash-out", flashOut, "--format", "bin", "--exit-after-download"});
    const std::string path = sim.firstLine();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
    const int fd = openRaw(path);
    ASSERT_GE(fd, 0) << path;

    send(fd, {kProbeByte});
    EXPECT_EQ(readLine(fd), (Bytes{'I', 'W', 'R', 'X', 0x0D}));
    send(fd, {kBootByte});
    std::array<std::uint8_t, 64> data{};
    std::iota(data.begin(), data.end(), std::uint8_t{0x80});
    std::vector<Bytes> frames{bytesOf(pageStartFrame())};
    for (std::size_t o = 0; o < 64; o += 16) {
        frames.push_back(bytesOf(blockLoadFrame(
            static_cast<std::uint8_t>(o), std::span<const std::uint8_t, 16>(data.data() + o, 16))));
    }
    frames.push_back(bytesOf(flashWriteFrame(0)));
    for (const Bytes& frame : frames) {
        send(fd, frame);
        EXPECT_EQ(readLine(fd), (Bytes{'A', 0x0D}));
    }
    send(fd, bytesOf(finishFrame()));
    send(fd, bytesOf(finishFrame()));

    EXPECT_EQ(sim.wait(), 0) << sim.errors();
    ::close(fd);
    std::ifstream in(flashOut, std::ios::binary);
    const Bytes flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(flash.size(), static_cast<std::size_t>(7168));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 64, flash.end(), [](auto b) { return b == 0xFF; }));
}

TEST_F(QxsimTest, ViolationsGiveExitStatus3AndAreNamed) {
    const std::string eepromOut = (dir / "eeprom.hex").string();
    Qxsim sim({"--boot", "--eeprom-out", eepromOut, "--exit-after-download"});
    const int fd = openRaw(sim.firstLine());
    ASSERT_GE(fd, 0);
    const std::array<std::uint8_t, 16> data{};
    for (const Bytes& frame : {bytesOf(pageStartFrame()), bytesOf(blockLoadFrame(0, data)),
                               bytesOf(blockLoadFrame(16, data)), bytesOf(eepromWriteFrame(0)),
                               bytesOf(blockLoadFrame(8, data))}) {
        send(fd, frame);
        EXPECT_EQ(readLine(fd), (Bytes{'A', 0x0D}));
    }
    send(fd, bytesOf(finishFrame()));
    EXPECT_EQ(sim.wait(), 3);
    EXPECT_NE(sim.errors().find("block-load at offset 8"), std::string::npos);
    std::ifstream in(eepromOut);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, ":1000000000000000000000000000000000000000F0");
    ::close(fd);
}

TEST_F(QxsimTest, CloseAfterBytesHangsTheLineUp) {
    Qxsim sim({"--close-after-bytes", "3"});
    const int fd = openRaw(sim.firstLine());
    ASSERT_GE(fd, 0);
    send(fd, {kBootByte, 0x53, 0x00, 0x45});
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kGuardMs), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    std::uint8_t b;
    EXPECT_LE(::read(fd, &b, 1), 0);
    EXPECT_EQ(sim.wait(), 0) << sim.errors();
    ::close(fd);
}

}  // namespace
}  // namespace qx
