// qxbench: how fast and how lean a full download is. A full flash (112 pages) and a full EEPROM
// (16 pages) go through the real qxbooter-cli to qxsim on a pseudo-terminal:
//
// - unpaced (instant acknowledges): the turnaround per command, measured two ways.
//   Far end, on qxsim's clock: from just before it writes an acknowledge to when it has read
//   the last byte of the next frame; that holds two trips through the pty and qxsim's own
//   wake-up besides our side's work, so it bounds our turnaround from above.
//   Our side, in the unchanged qxbooter-cli (libqxprobe.so preloaded): from the event loop's
//   poll() returning with the acknowledge to the write() of the next frame.
//   Also the CPU time (user + system) of qxbooter-cli: the whole run (getrusage), and the
//   download alone (the process's CPU clock at the first and the last frame).
// - paced at the wire rate (22 us per byte each way, instant memory writes): the time from the
//   first frame to the last finish frame on qxsim's clock, against what the line needs for it.
// - the peak resident memory (VmHWM, as getrusage's ru_maxrss) of qxbooter-cli and of the
//   desktop program (qxbooter-demo --auto on the offscreen platform) over a whole run; and of
//   qxbooter-cli while a device answers with a 300 MiB reply line that never ends.
// - the command line's overhead: start to exit against the download's own time, on an instant
//   and on a device-timed qxsim (bench/Overhead.cpp).
//
// For scale, a bare client runs the same exchange too: the same frames written straight to
// the descriptor, each as soon as poll() reports the acknowledge, no event loop, no logic. What
// it measures is the pty's and qxsim's share, which no client can beat on this machine.
//
// Every download is checked: exit status 0 on both ends, qxsim's memories equal the images.
//
//   qxbench [--runs N] [--keep]     N runs of each kind (default 3); --keep leaves the work dir

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Overhead.h"
#include "link/Frames.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PtyPair.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFlashPages = 112;
constexpr int kEepromPages = 16;
constexpr int kFlashPageSize = 64;
constexpr int kEepromPageSize = 32;
constexpr int kCommands = kFlashPages * (1 + 4 + 1) + kEepromPages * (1 + 2 + 1);
static_assert(kCommands == 736);
constexpr double kByteUs = 22.0;  // 500000 baud, 8N2: 11 bit times
constexpr int kAckBytes = 2;      // "A" CR
constexpr double kTickUs = 20000.0;
constexpr int kGuardMs = 120000;      // only against a hang
constexpr int kReplyTimeoutMs = 200;  // as our side waits

constexpr double kTurnaroundTargetUs = 50.0;
constexpr double kPacedRatioTarget = 1.05;
constexpr double kCpuShareTarget = 0.05;
constexpr std::uint64_t kFloodBytes = std::uint64_t{300} << 20;
constexpr double kFloodGrowthTargetKb = 4 * 1024;  // over a whole download's peak

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::vector<std::string>> readWords(const fs::path& path) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            words.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        lines.push_back(std::move(words));
    }
    return lines;
}

// --- The images --------------------------------------------------------------------------------

// Bytes that vary from page to page, so that a page sent to the wrong address shows.
std::string imageBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return bytes;
}

void writeHex(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    char line[64];
    for (std::size_t a = 0; a < bytes.size(); a += 16) {
        unsigned sum = 0x10 + (a >> 8) + (a & 0xFF);
        int n = std::snprintf(line, sizeof line, ":10%04X00", static_cast<unsigned>(a));
        for (std::size_t i = 0; i < 16; ++i) {
            const auto b = static_cast<unsigned char>(bytes[a + i]);
            sum += b;
            n += std::snprintf(line + n, sizeof line - n, "%02X", b);
        }
        std::snprintf(line + n, sizeof line - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out << line;
    }
    out << ":00000001FF\n";
    if (!out.flush()) {
        throw Failure("cannot write " + path.string());
    }
}

struct Images {
    std::string flash;
    std::string eeprom;          // as in the file
    std::string eepromWithMark;  // as the instrument must hold it: marker word 1 at bytes 2-3
};

// --- Processes ---------------------------------------------------------------------------------

// A child run in the scratch folder, its output and error in NAME.out and NAME.err there.
qx::test::ChildOptions inDir(const fs::path& dir, const std::string& name, bool outOnPipe,
                             std::vector<std::string> env, int cpu) {
    return {.stdoutFile = dir / (name + ".out"),
            .stderrFile = dir / (name + ".err"),
            .stdoutOnPipe = outOnPipe,
            .workDir = dir,
            .env = std::move(env),
            .cpu = cpu,
            .guardMs = kGuardMs};
}

// --- The bare client ---------------------------------------------------------------------------

class BareClient {
  public:
    explicit BareClient(const std::string& device) {
        fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) {
            throw Failure("bare client: cannot open " + device);
        }
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~BareClient() { ::close(fd_); }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    void run(const Images& images) {
        send(std::span(&qx::kProbeByte, 1));
        line();
        send(std::span(&qx::kBootByte, 1));
        page(images.flash, kFlashPageSize, [](std::uint16_t a) { return qx::flashWriteFrame(a); });
        page(images.eepromWithMark, kEepromPageSize,
             [](std::uint16_t a) { return qx::eepromWriteFrame(a); });
        send(qx::finishFrame());
        ::poll(nullptr, 0, static_cast<int>(kTickUs / 1000));
        send(qx::finishFrame());
    }

  private:
    template <typename WriteFrame>
    void page(const std::string& image, int pageSize, WriteFrame writeFrame) {
        for (int at = 0; at < static_cast<int>(image.size()); at += pageSize) {
            command(qx::pageStartFrame());
            for (int o = 0; o < pageSize; o += static_cast<int>(qx::kBlockSize)) {
                const auto* data = reinterpret_cast<const std::uint8_t*>(image.data() + at + o);
                command(qx::blockLoadFrame(
                    static_cast<std::uint8_t>(o),
                    std::span<const std::uint8_t, qx::kBlockSize>(data, qx::kBlockSize)));
            }
            command(writeFrame(static_cast<std::uint16_t>(at)));
        }
    }

    void command(const qx::CommandFrame& frame) {
        send(frame);
        if (line() != "A") {
            throw Failure("bare client: the instrument did not acknowledge");
        }
    }

    void send(std::span<const std::uint8_t> bytes) {
        if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw Failure("bare client: write failed");
        }
    }

    std::string line() {
        std::string text;
        for (;;) {
            for (; at_ < got_; ++at_) {
                if (buffer_[at_] == qx::kLineEnd) {
                    ++at_;
                    return text;
                }
                text += static_cast<char>(buffer_[at_]);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kReplyTimeoutMs) != 1) {
                throw Failure("bare client: no reply");
            }
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            at_ = 0;
            got_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

    int fd_ = -1;
    std::uint8_t buffer_[256];
    std::size_t at_ = 0;
    std::size_t got_ = 0;
};

// --- One download ------------------------------------------------------------------------------

struct Paths {
    std::string qxsim;
    std::string cli;
    std::string demo;  // empty: built without the desktop program
    std::string probe;
};

enum class Client { Cli, Demo, Bare };

struct Outcome {
    rusage usage{};
    std::vector<std::vector<std::string>> timing;  // qxsim's
    std::vector<std::vector<std::string>> probe;   // from inside qxbooter-cli
};

// cpu >= 0: qxsim and the client both run on that CPU only.
Outcome download(const Paths& paths, const fs::path& dir, bool paced, Client client,
                 const Images& images, int cpu = -1) {
    const fs::path flashOut = dir / "flash.bin";
    const fs::path eepromOut = dir / "eeprom.bin";
    const fs::path timing = dir / "timing.txt";
    const fs::path probe = dir / "probe.txt";
    fs::remove(flashOut);
    fs::remove(eepromOut);
    fs::remove(probe);
    std::vector<std::string> simArgs{"--timing",        timing.string(), "--flash-out",
                                     flashOut.string(), "--eeprom-out",  eepromOut.string(),
                                     "--format",        "bin",           "--exit-after-download"};
    if (paced) {
        simArgs.insert(simArgs.end(),
                       {"--paced", "--flash-write-ms", "0", "--eeprom-byte-ms", "0"});
    }
    qx::test::ChildProcess sim(paths.qxsim, simArgs, inDir(dir, "qxsim", true, {}, cpu));
    const std::string device = sim.firstLine();
    if (device.empty()) {
        throw Failure("qxsim did not start: " + readFile(dir / "qxsim.err"));
    }

    Outcome outcome;
    int code = 0;
    const char* name = client == Client::Cli ? "cli" : client == Client::Demo ? "demo" : "bare";
    if (client == Client::Cli) {
        qx::test::ChildProcess cli(
            paths.cli, {"--port", device, "--yes", "--flash", "QX.hex", "--eeprom", "QX.eep"},
            inDir(dir, name, false, {"LD_PRELOAD=" + paths.probe, "QX_PROBE_OUT=" + probe.string()},
                  cpu));
        code = cli.wait(&outcome.usage);
    } else if (client == Client::Demo) {
        qx::test::ChildProcess demo(paths.demo, {"--auto", device},
                                    inDir(dir, name, false, {"QT_QPA_PLATFORM=offscreen"}, cpu));
        code = demo.wait(&outcome.usage);
    } else {
        // Here in this process, placed as asked for the length of the download.
        cpu_set_t before;
        ::sched_getaffinity(0, sizeof before, &before);
        qx::test::pinToCpu(cpu);
        try {
            BareClient(device).run(images);
        } catch (...) {
            ::sched_setaffinity(0, sizeof before, &before);
            throw;
        }
        ::sched_setaffinity(0, sizeof before, &before);
    }
    const int simCode = sim.wait();
    if (code != 0) {
        throw Failure(std::string(name) + " ended with " + std::to_string(code) + ": " +
                      readFile(dir / (std::string(name) + ".err")));
    }
    if (simCode != 0) {
        throw Failure("qxsim ended with " + std::to_string(simCode) + ": " +
                      readFile(dir / "qxsim.err"));
    }
    if (readFile(flashOut) != images.flash || readFile(eepromOut) != images.eepromWithMark) {
        throw Failure(std::string("the instrument's memories differ from the images after the ") +
                      name + " download");
    }
    outcome.timing = readWords(timing);
    outcome.probe = readWords(probe);
    return outcome;
}

// --- A flood -----------------------------------------------------------------------------------

// Peak resident memory (KiB) of qxbooter-cli while a device floods it: the device identifies
// itself, then answers the first frame with `bytes` bytes of 'A' and never a CR, one reply line
// that never ends, and hangs up. The page is restarted every 200 ms meanwhile; the run ends
// when the line goes away.
long floodPeakKb(const Paths& paths, const fs::path& dir, std::uint64_t bytes) {
    qx::test::PtyPair pty;
    qx::test::ChildProcess cli(paths.cli,
                               {"--port", pty.slavePath(), "--yes", "--max-retries", "100000",
                                "--flash", "QX.hex", "--eeprom", "QX.eep"},
                               inDir(dir, "flood", false, {}, -1));
    const int fd = pty.masterFd();
    std::vector<std::uint8_t> block(1 << 16, qx::kAck);
    std::size_t received = 0;
    bool identified = false;
    std::uint64_t left = bytes;
    int idlePolls = 0;
    while (left > 0) {
        const bool flooding = received >= 2 + qx::kFrameSize;  // the probe, 'Z', a frame
        pollfd p{fd, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (++idlePolls > 100) {
                throw Failure("flood: qxbooter-cli stopped reading: " +
                              readFile(dir / "flood.err"));
            }
            continue;
        }
        idlePolls = 0;
        if (p.revents & POLLIN) {
            std::uint8_t in[4096];
            const ssize_t n = ::read(fd, in, sizeof in);
            if (n > 0) {
                if (!identified && std::find(in, in + n, qx::kProbeByte) != in + n) {
                    identified = true;
                    const std::uint8_t answer[] = {'I', 'W', 'R', 'X', qx::kLineEnd};
                    if (::write(fd, answer, sizeof answer) != sizeof answer) {
                        throw Failure("flood: cannot answer the probe");
                    }
                }
                received += static_cast<std::size_t>(n);
            }
        }
        if (flooding && (p.revents & POLLOUT)) {
            const ssize_t n =
                ::write(fd, block.data(), std::min<std::uint64_t>(left, block.size()));
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
            }
        }
    }
    pty.closeMaster();
    rusage usage{};
    if (cli.wait(&usage) != 4) {
        throw Failure("flood: qxbooter-cli did not end with a lost line: " +
                      readFile(dir / "flood.err"));
    }
    return usage.ru_maxrss;
}

// --- Figures -----------------------------------------------------------------------------------

bool isFrame(const std::vector<std::string>& e) {
    return !e.empty() && e[0] == "frame";
}

bool isAck(const std::vector<std::string>& e) {
    return e.size() == 3 && e[0] == "reply" && e[1] == "41";
}

double number(const std::vector<std::string>& e, std::size_t i) {
    return i < e.size() ? std::stod(e[i]) : 0.0;
}

// Far end: from each acknowledge to the frame that answers it.
std::vector<double> farEndTurnarounds(const std::vector<std::vector<std::string>>& timing) {
    std::vector<double> samples;
    for (std::size_t i = 0; i + 1 < timing.size(); ++i) {
        if (isAck(timing[i]) && isFrame(timing[i + 1])) {
            samples.push_back(number(timing[i + 1], 2) - number(timing[i], 2));
        }
    }
    return samples;
}

int framesOf(const std::vector<std::vector<std::string>>& events) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), isFrame));
}

// From the first frame's last byte read to the last frame's arrival, on qxsim's clock.
double pacedSeconds(const std::vector<std::vector<std::string>>& timing) {
    const auto first = std::find_if(timing.begin(), timing.end(), isFrame);
    const auto last = std::find_if(timing.rbegin(), timing.rend(), isFrame);
    if (first == timing.end()) {
        throw Failure("no frames in qxsim's timing");
    }
    return (number(*last, 3) - number(*first, 2)) / 1e6;
}

// Our side: poll() returning with the acknowledge to the write() of the next frame, for the
// acknowledges after the first frame (the identification's reply is answered by a timer).
std::vector<double> ourTurnarounds(const std::vector<std::vector<std::string>>& probe) {
    std::vector<double> samples;
    bool framesStarted = false;
    for (std::size_t i = 0; i + 1 < probe.size(); ++i) {
        framesStarted = framesStarted || isFrame(probe[i]);
        if (framesStarted && probe[i][0] == "ack" && isFrame(probe[i + 1])) {
            samples.push_back(number(probe[i + 1], 1) - number(probe[i], 1));
        }
    }
    return samples;
}

// The process's CPU time from its first frame to its last, in ms.
double downloadCpuMs(const std::vector<std::vector<std::string>>& probe) {
    const auto first = std::find_if(probe.begin(), probe.end(), isFrame);
    const auto last = std::find_if(probe.rbegin(), probe.rend(), isFrame);
    return first == probe.end() ? 0.0 : (number(*last, 2) - number(*first, 2)) / 1e3;
}

double cpuMs(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

void append(std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

void checkCount(const std::vector<double>& turnarounds, const char* what) {
    if (static_cast<int>(turnarounds.size()) != kCommands) {
        throw Failure(std::string(what) + ": expected " + std::to_string(kCommands) +
                      " acknowledged commands, saw " + std::to_string(turnarounds.size()));
    }
}

struct Figures {
    std::vector<double> farEnd, ours, paced, cpuWhole, cpuDownload, cpuPacedDownload, rssKb;
};

void row(const char* what, const std::vector<std::string>& cells) {
    std::printf("%-38s", what);
    for (const std::string& c : cells) {
        std::printf(" %-13s", c.c_str());
    }
    std::printf("\n");
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

int run(int argc, char** argv) {
    int runs = 3;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: qxbench [--runs N] [--keep]\n");
            return 2;
        }
    }
    const Paths paths{QXSIM_PATH, QXBOOTER_CLI_PATH, QXBOOTER_DEMO_PATH, QX_PROBE_PATH};

    char pattern[] = "/tmp/qxbench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw Failure("cannot make a work directory");
    }
    const fs::path dir = pattern;
    Images images;
    images.flash = imageBytes(kFlashPages * kFlashPageSize, 1);
    images.eeprom = imageBytes(kEepromPages * kEepromPageSize, 2);
    images.eeprom[0] = 30;  // firmware version 3.0
    images.eeprom[1] = 0;
    images.eepromWithMark = images.eeprom;
    images.eepromWithMark[2] = 1;
    images.eepromWithMark[3] = 0;
    writeHex(dir / "QX.hex", images.flash);
    writeHex(dir / "QX.eep", images.eeprom);

    // Where the scheduler puts the two ends matters more than anything either does: a wake-up
    // across CPUs costs tens of microseconds on some virtual machines. So the command line runs
    // both as scheduled and with qxsim on the same CPU; the bare client both ways too.
    const int cpu = std::max(0, ::sched_getcpu());
    Figures free, oneCpu, bare, bareFree;
    std::vector<double> demoRssKb;
    const auto unpaced = [&](Figures& f, Client client, int where) {
        const Outcome u = download(paths, dir, false, client, images, where);
        const auto far = farEndTurnarounds(u.timing);
        checkCount(far, "far end");
        if (framesOf(u.timing) != kCommands + 2) {
            throw Failure("expected 736 commands and 2 finish frames");
        }
        append(f.farEnd, far);
        if (client == Client::Cli) {
            const auto own = ourTurnarounds(u.probe);
            checkCount(own, "our side");
            append(f.ours, own);
            f.cpuWhole.push_back(cpuMs(u.usage));
            f.cpuDownload.push_back(downloadCpuMs(u.probe));
            f.rssKb.push_back(static_cast<double>(u.usage.ru_maxrss));
        }
    };
    const auto paced = [&](Figures& f, Client client, int where) {
        const Outcome p = download(paths, dir, true, client, images, where);
        f.paced.push_back(pacedSeconds(p.timing));
        if (client == Client::Cli) {
            f.cpuPacedDownload.push_back(downloadCpuMs(p.probe));
        }
    };
    for (int r = 0; r < runs; ++r) {
        // Interleaved, so that the machine's mood at the time weighs on every kind alike.
        unpaced(free, Client::Cli, -1);
        unpaced(oneCpu, Client::Cli, cpu);
        unpaced(bare, Client::Bare, cpu);
        paced(free, Client::Cli, -1);
        paced(oneCpu, Client::Cli, cpu);
        paced(bare, Client::Bare, cpu);
        paced(bareFree, Client::Bare, -1);
        if (!paths.demo.empty()) {
            const Outcome d = download(paths, dir, false, Client::Demo, images);
            demoRssKb.push_back(static_cast<double>(d.usage.ru_maxrss));
        }
    }
    const long floodKb = floodPeakKb(paths, dir, kFloodBytes);

    // What the line needs from the first frame to the last finish frame: every command and
    // its acknowledge, the two finish frames, and the one 20 ms tick between those two. (The
    // tick before the first frame and the one after the last lie outside the stretch; with
    // them it is the 736 x 36 x 22 us + 60 ms = 0.64 s of the whole download.)
    const double limitS = (kCommands * (qx::kFrameSize + kAckBytes) * kByteUs +
                           2 * qx::kFrameSize * kByteUs + kTickUs) /
                          1e6;
    const auto us = [](const std::vector<double>& v, double p) {
        return v.empty() ? std::string("-") : format("%.1f us", percentile(v, p));
    };
    const auto ratio = [&](const Figures& f) { return median(f.paced) / limitS; };
    const auto ms = [](const std::vector<double>& v) {
        return v.empty() ? std::string("-") : format("%.1f ms", median(v));
    };
    const double pacedS = median(free.paced);
    const double cpuShare = median(free.cpuWhole) / 1e3 / pacedS;

    std::printf("QX Booter benchmark: %d flash + %d EEPROM pages = %d commands, %d run(s)\n",
                kFlashPages, kEepromPages, kCommands, runs);
    row("", {"qxbooter-cli", "cli, 1 CPU", "bare, 1 CPU", "target"});
    row("turnaround, our side, median",
        {us(free.ours, 0.5), us(oneCpu.ours, 0.5), "-",
         "<= 50 us " + verdict(median(free.ours) <= kTurnaroundTargetUs)});
    row("turnaround, our side, 99th pct", {us(free.ours, 0.99), us(oneCpu.ours, 0.99), "-"});
    row("turnaround, far end, median",
        {us(free.farEnd, 0.5), us(oneCpu.farEnd, 0.5), us(bare.farEnd, 0.5),
         "<= 50 us " + verdict(median(free.farEnd) <= kTurnaroundTargetUs) + " / " +
             verdict(median(oneCpu.farEnd) <= kTurnaroundTargetUs)});
    row("turnaround, far end, 99th pct",
        {us(free.farEnd, 0.99), us(oneCpu.farEnd, 0.99), us(bare.farEnd, 0.99)});
    row("paced, first to last frame",
        {format("%.3f s", pacedS), format("%.3f s", median(oneCpu.paced)),
         format("%.3f s", median(bare.paced)), format("limit %.3f s", limitS)});
    row("paced, ratio to the limit",
        {format("%.3f", ratio(free)), format("%.3f", ratio(oneCpu)), format("%.3f", ratio(bare)),
         "<= 1.05 " + verdict(ratio(free) <= kPacedRatioTarget) + " / " +
             verdict(ratio(oneCpu) <= kPacedRatioTarget)});
    row("CPU, whole cli run, unpaced", {ms(free.cpuWhole), ms(oneCpu.cpuWhole), "-",
                                        format("<= %.1f ms ", kCpuShareTarget * pacedS * 1e3) +
                                            verdict(cpuShare <= kCpuShareTarget)});
    row("  as a share of the paced time", {format("%.1f %%", cpuShare * 100)});
    row("CPU, download only, unpaced", {ms(free.cpuDownload), ms(oneCpu.cpuDownload)});
    row("CPU, download only, paced", {ms(free.cpuPacedDownload), ms(oneCpu.cpuPacedDownload)});
    row("peak resident, qxbooter-cli", {format("%.1f MiB", median(free.rssKb) / 1024)});
    row("  under a 300 MiB reply without CR",
        {format("%.1f MiB", static_cast<double>(floodKb) / 1024),
         format("%+.1f MiB", (static_cast<double>(floodKb) - median(free.rssKb)) / 1024), "-",
         "<= +4 MiB " +
             verdict(static_cast<double>(floodKb) - median(free.rssKb) <= kFloodGrowthTargetKb)});
    if (!demoRssKb.empty()) {
        row("peak resident, qxbooter-demo", {format("%.1f MiB", median(demoRssKb) / 1024)});
    }
    std::printf(
        "Our side: poll() returning with the acknowledge -> write() of the next frame, inside\n"
        "qxbooter-cli. Far end: qxsim about to write the acknowledge -> qxsim having read the\n"
        "next frame. 1 CPU: qxsim and the client pinned to CPU %d. Percentiles pool the runs'\n"
        "%d samples each; the other figures are medians of the runs.\n",
        cpu, kCommands);
    qx::bench::reportOverhead(
        {paths.qxsim, paths.cli, dir, images.flash, images.eepromWithMark, runs},
        {median(free.paced), median(oneCpu.paced), median(bareFree.paced), median(bare.paced)});
    if (!keep) {
        fs::remove_all(dir);
    } else {
        std::printf("work directory kept: %s\n", dir.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qxbench: %s\n", e.what());
        return 1;
    }
}
