// qxsim: the simulated instrument on a pseudo-terminal. Prints the device path of the terminal
// on its first line, then answers there as the instrument would, until it is stopped.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "link/Frames.h"
#include "sim/Instrument.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// 500000 baud, 8 data bits, 2 stop bits: 11 bit times per byte.
constexpr double kByteMicros = 22.0;
// Quiet time after the finish frames before the memories count as final.
constexpr auto kQuiet = std::chrono::milliseconds(100);
// Under --paced, waits shorter than this end on the CPU rather than in poll.
constexpr auto kSpin = std::chrono::microseconds(100);

const char kVersionText[] = "qxsim 3.0\n";

const char kUsage[] =
    "Usage: qxsim [OPTION]...\n"
    "Serve the simulated QX instrument on a new pseudo-terminal. The first line printed\n"
    "is the terminal's device path; open it as the instrument's serial port.\n"
    "\n"
    "The instrument starts in its application: it answers the probe byte N with IWRX and\n"
    "goes to its boot loader on Z. The boot loader takes the programming frames and\n"
    "answers each with A.\n"
    "\n"
    "Faults (probability per reply, 0 to 1; the first four together at most 1):\n"
    "  --refuse P            answer N: the page must be sent again\n"
    "  --silence P           answer nothing, as if the command was lost\n"
    "  --unexpected P        answer a line that is neither A nor N\n"
    "  --escaped P           answer A followed by escaped bytes (still an acknowledge)\n"
    "  --split P             deliver a reply in two pieces\n"
    "  --seed N              seed of the fault schedule (default 1)\n"
    "\n"
    "Timing:\n"
    "  --paced               take the time the real line and device take: 22 us per byte\n"
    "                        each way, plus the memory write times below\n"
    "  --flash-write-ms MS   time to write one flash page (default 9)\n"
    "  --eeprom-byte-ms MS   time to write one EEPROM byte (default 3.4)\n"
    "  --timing FILE         write to FILE, when qxsim ends, when each frame and each reply\n"
    "                        line crossed the terminal (for the benchmark; see below)\n"
    "\n"
    "Memories and ending:\n"
    "  --boot                start in the boot loader (no Z needed)\n"
    "  --flash-out FILE      write the flash memory to FILE when a download ends\n"
    "  --eeprom-out FILE     write the EEPROM memory to FILE when a download ends\n"
    "  --format ihex|bin     format of those files (default ihex)\n"
    "  --exit-after-download\n"
    "                        exit once a download has ended and the memories are written;\n"
    "                        exit status 3 if the instrument saw protocol violations\n"
    "  --close-after-bytes N\n"
    "                        close the terminal after N received bytes and exit, as when\n"
    "                        the adapter is unplugged\n"
    "  -h, --help            show this text\n"
    "      --version         show the version\n"
    "\n"
    "A download has ended when the finish frame came after the last page written and the\n"
    "line then stayed quiet for 100 ms. SIGINT and SIGTERM also write the memories.\n"
    "Violations are printed on standard error when qxsim ends.\n"
    "\n"
    "The timing file has one line per event, in microseconds of the monotonic clock\n"
    "(CLOCK_MONOTONIC, so that other processes' time stamps compare):\n"
    "  frame N READ ARRIVED  boot loader frame number N (from 1) was complete: READ when its\n"
    "                        last byte was read from the terminal, ARRIVED when it reached\n"
    "                        the instrument (later than READ only with --paced)\n"
    "  reply XX WRITTEN      a reply line starting with byte XX (hex): WRITTEN just before\n"
    "                        its last byte was written to the terminal\n"
    "Exit status: 0 done, 1 system error, 2 bad usage, 3 violations seen.\n";

enum class Format { Ihex, Bin };

struct Options {
    qx::sim::Faults faults;
    bool paced = false;
    double flashWriteMs = 9.0;
    double eepromByteMs = 3.4;
    bool boot = false;
    std::string flashOut;
    std::string eepromOut;
    Format format = Format::Ihex;
    bool exitAfterDownload = false;
    long long closeAfterBytes = -1;
    std::string timingOut;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double number(const char* option, const char* text, double low, double high) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high)) {
        char range[64];
        std::snprintf(range, sizeof range, "from %g to %g", low, high);
        throw UsageError(std::string("--") + option + ": '" + text + "' is not a number " + range);
    }
    return value;
}

Options parse(int argc, char** argv) {
    enum {
        kRefuse = 256,
        kSilence,
        kUnexpected,
        kEscaped,
        kSplit,
        kSeed,
        kPaced,
        kFlashMs,
        kEepromMs,
        kBoot,
        kFlashOut,
        kEepromOut,
        kFormat,
        kExitAfter,
        kCloseAfter,
        kTiming,
        kVersion,
    };
    static const option kOptions[] = {
        {"refuse", required_argument, nullptr, kRefuse},
        {"silence", required_argument, nullptr, kSilence},
        {"unexpected", required_argument, nullptr, kUnexpected},
        {"escaped", required_argument, nullptr, kEscaped},
        {"split", required_argument, nullptr, kSplit},
        {"seed", required_argument, nullptr, kSeed},
        {"paced", no_argument, nullptr, kPaced},
        {"flash-write-ms", required_argument, nullptr, kFlashMs},
        {"eeprom-byte-ms", required_argument, nullptr, kEepromMs},
        {"boot", no_argument, nullptr, kBoot},
        {"flash-out", required_argument, nullptr, kFlashOut},
        {"eeprom-out", required_argument, nullptr, kEepromOut},
        {"format", required_argument, nullptr, kFormat},
        {"exit-after-download", no_argument, nullptr, kExitAfter},
        {"close-after-bytes", required_argument, nullptr, kCloseAfter},
        {"timing", required_argument, nullptr, kTiming},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        const char* name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        switch (c) {
            case kRefuse:
                o.faults.refuse = number("refuse", optarg, 0, 1);
                break;
            case kSilence:
                o.faults.silence = number("silence", optarg, 0, 1);
                break;
            case kUnexpected:
                o.faults.unexpected = number("unexpected", optarg, 0, 1);
                break;
            case kEscaped:
                o.faults.escapedTail = number("escaped", optarg, 0, 1);
                break;
            case kSplit:
                o.faults.split = number("split", optarg, 0, 1);
                break;
            case kSeed:
                o.faults.seed = static_cast<std::uint32_t>(number("seed", optarg, 0, 4294967295.0));
                break;
            case kPaced:
                o.paced = true;
                break;
            case kFlashMs:
                o.flashWriteMs = number("flash-write-ms", optarg, 0, 10000);
                break;
            case kEepromMs:
                o.eepromByteMs = number("eeprom-byte-ms", optarg, 0, 10000);
                break;
            case kBoot:
                o.boot = true;
                break;
            case kFlashOut:
                o.flashOut = optarg;
                break;
            case kEepromOut:
                o.eepromOut = optarg;
                break;
            case kFormat:
                if (std::strcmp(optarg, "ihex") == 0) {
                    o.format = Format::Ihex;
                } else if (std::strcmp(optarg, "bin") == 0) {
                    o.format = Format::Bin;
                } else {
                    throw UsageError(std::string("--format: '") + optarg +
                                     "' is neither ihex nor bin");
                }
                break;
            case kExitAfter:
                o.exitAfterDownload = true;
                break;
            case kCloseAfter:
                o.closeAfterBytes =
                    static_cast<long long>(number("close-after-bytes", optarg, 1, 1e15));
                break;
            case kTiming:
                o.timingOut = optarg;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                std::exit(0);
            case kVersion:
                std::fputs(kVersionText, stdout);
                std::exit(0);
            case ':':
                throw UsageError(std::string(name) + " needs a value");
            default:
                throw UsageError(std::string("unknown option ") + name);
        }
    }
    if (optind < argc) {
        throw UsageError(std::string("unexpected argument ") + argv[optind]);
    }
    const auto& f = o.faults;
    if (f.refuse + f.silence + f.unexpected + f.escapedTail > 1.0) {
        throw UsageError("--refuse, --silence, --unexpected and --escaped add up to more than 1");
    }
    return o;
}

[[noreturn]] void systemError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

template <std::size_t N>
void writeMemory(const std::string& path, const std::array<std::uint8_t, N>& memory,
                 Format format) {
    if (path.empty()) {
        return;
    }
    // Written beside and renamed, so a reader never sees half a file.
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + temp);
        }
        if (format == Format::Bin) {
            out.write(reinterpret_cast<const char*>(memory.data()), N);
        } else {
            char line[64];
            for (std::size_t a = 0; a < N; a += 16) {
                unsigned sum = 0x10 + (a >> 8) + (a & 0xFF);
                int n = std::snprintf(line, sizeof line, ":10%04X00", static_cast<unsigned>(a));
                for (std::size_t i = 0; i < 16; ++i) {
                    sum += memory[a + i];
                    n += std::snprintf(line + n, sizeof line - n, "%02X", memory[a + i]);
                }
                std::snprintf(line + n, sizeof line - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
                out << line;
            }
            out << ":00000001FF\n";
        }
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temp);
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        systemError("cannot rename " + temp + " to " + path);
    }
}

int selfPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(selfPipe[1], &byte, 1);
}

struct Scheduled {
    Clock::time_point at;
    qx::Bytes bytes;
    Clock::time_point readAt{};  // received bytes: when they were read from the terminal
};

// One line of the timing file.
struct TimingEvent {
    bool frame;
    unsigned number;  // frame number, or the reply's first byte
    Clock::time_point first;
    Clock::time_point second{};
};

class Server {
  public:
    explicit Server(const Options& options) : o_(options), model_(options.faults) {
        if (o_.boot) {
            model_.enterBootLoader();
        }
    }

    // Opens the terminal and returns the path of its device.
    std::string open() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            systemError("cannot create a pseudo-terminal");
        }
        const char* name = ::ptsname(master_);
        if (name == nullptr) {
            systemError("cannot name the pseudo-terminal");
        }
        std::string path = name;
        // Our own end of the device stays open: a client that closes between probe passes
        // then does not hang the terminal up, and the raw settings stay in place.
        slave_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ < 0) {
            systemError("cannot open " + path);
        }
        termios t{};
        if (::tcgetattr(slave_, &t) != 0) {
            systemError("cannot read the settings of " + path);
        }
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr(slave_, TCSANOW, &t) != 0) {
            systemError("cannot set " + path + " to raw mode");
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        if (o_.paced) {
            // The wake-ups are the pacing: the default 50 us of timer slack would add up to
            // a few percent of a paced download.
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        }
        if (!o_.timingOut.empty()) {
            timing_.reserve(4096);
        }
        return path;
    }

    // Serves until the end asked for; returns the exit status.
    int run() {
        for (;;) {
            const auto now = Clock::now();
            deliverReceived(now);
            if (master_ >= 0) {
                sendDue(now);
            }
            if (downloadJustEnded(now)) {
                save();
                if (o_.exitAfterDownload) {
                    return finish();
                }
            }
            if (master_ < 0) {
                save();
                return finish();
            }

            if (spinUntilDue()) {
                continue;
            }
            pollfd fds[2] = {{master_, POLLIN, 0}, {selfPipe[0], POLLIN, 0}};
            if (!tx_.empty() && tx_.front().at <= Clock::now()) {
                fds[0].events |= POLLOUT;
            }
            const timespec timeout = pollTimeout();
            if (::ppoll(fds, 2, &timeout, nullptr) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                systemError("poll");
            }
            if (fds[1].revents & POLLIN) {
                save();
                return finish();
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                readLine();
            }
        }
    }

  private:
    void readLine() {
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == EIO) {
                // EIO: no client has the device open right now; wait for the next one.
                if (errno == EIO) {
                    idle_ = true;
                }
                return;
            }
            systemError("cannot read the pseudo-terminal");
        }
        idle_ = false;
        std::size_t count = static_cast<std::size_t>(n);
        bool closing = false;
        if (o_.closeAfterBytes >= 0 &&
            receivedTotal_ + static_cast<long long>(count) >= o_.closeAfterBytes) {
            count = static_cast<std::size_t>(o_.closeAfterBytes - receivedTotal_);
            closing = true;
        }
        receivedTotal_ += static_cast<long long>(count);
        const auto now = Clock::now();
        lastReceived_ = now;
        qx::Bytes bytes(buffer, buffer + count);
        if (o_.paced) {
            rxFree_ = std::max(rxFree_, now) + wire(count);
            rx_.push_back({rxFree_, std::move(bytes), now});
        } else {
            rx_.push_back({now, std::move(bytes), now});
        }
        if (closing) {
            // The adapter is gone: whatever it had received still reaches the instrument.
            for (auto& item : rx_) {
                item.at = now;
            }
            deliverReceived(now);
            std::fprintf(stderr, "qxsim: closing the line after %lld bytes\n", receivedTotal_);
            ::close(master_);
            ::close(slave_);
            master_ = slave_ = -1;
            tx_.clear();
        }
    }

    void deliverReceived(Clock::time_point now) {
        while (!rx_.empty() && rx_.front().at <= now) {
            const Scheduled item = std::move(rx_.front());
            rx_.pop_front();
            const int flashBefore = model_.flashPagesWritten();
            const int eepromBefore = model_.eepromPagesWritten();
            const int framesBefore = model_.framesReceived();
            auto replies = model_.receive(item.bytes);
            if (!o_.timingOut.empty()) {
                for (int n = framesBefore + 1; n <= model_.framesReceived(); ++n) {
                    timing_.push_back({true, static_cast<unsigned>(n), item.readAt, item.at});
                }
            }
            // The device answers a write once the memory is written.
            const double busyMs = (model_.flashPagesWritten() - flashBefore) * o_.flashWriteMs +
                                  (model_.eepromPagesWritten() - eepromBefore) *
                                      qx::kEepromPageSize * o_.eepromByteMs;
            for (auto& reply : replies) {
                Clock::time_point at = now;
                if (o_.paced) {
                    const auto ready =
                        item.at + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double, std::milli>(busyMs));
                    txFree_ = std::max(txFree_, ready) + wire(reply.size());
                    at = txFree_;
                }
                tx_.push_back({at, std::move(reply)});
            }
        }
    }

    void sendDue(Clock::time_point now) {
        while (!tx_.empty() && tx_.front().at <= now) {
            auto& bytes = tx_.front().bytes;
            if (!lineOpen_ && !bytes.empty()) {
                lineOpen_ = true;
                lineFirst_ = bytes.front();
            }
            const Clock::time_point writing =
                o_.timingOut.empty() ? Clock::time_point{} : Clock::now();
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    return;  // the terminal's buffer is full; POLLOUT tells when to go on
                }
                if (errno == EIO) {
                    tx_.clear();  // nobody listening: the reply is lost on the line
                    return;
                }
                systemError("cannot write the pseudo-terminal");
            }
            const bool lineEnded = static_cast<std::size_t>(n) == bytes.size() && !bytes.empty() &&
                                   bytes.back() == qx::kLineEnd;
            bytes.erase(bytes.begin(), bytes.begin() + n);
            if (lineEnded) {
                lineOpen_ = false;
                if (!o_.timingOut.empty()) {
                    timing_.push_back({false, lineFirst_, writing});
                }
            }
            if (bytes.empty()) {
                tx_.pop_front();
            }
        }
    }

    bool downloadJustEnded(Clock::time_point now) const {
        const int pages = model_.flashPagesWritten() + model_.eepromPagesWritten();
        return model_.downloadEnded() && pages != savedPages_ && rx_.empty() &&
               now - lastReceived_ >= kQuiet;
    }

    // The next received bytes to deliver or reply to send, if any.
    std::optional<Clock::time_point> nextScheduled() const {
        std::optional<Clock::time_point> next;
        if (!rx_.empty()) {
            next = rx_.front().at;
        }
        if (!tx_.empty()) {
            next = next ? std::min(*next, tx_.front().at) : tx_.front().at;
        }
        return next;
    }

    // Under --paced, the last stretch before a delivery or a reply is waited out on the CPU: a
    // wake-up from poll comes tens of microseconds late, more than a byte's time on the line.
    // True when it waited (the loop then goes round at once).
    bool spinUntilDue() const {
        if (!o_.paced) {
            return false;
        }
        const auto due = nextScheduled();
        if (!due || *due - Clock::now() > kSpin) {
            return false;
        }
        while (Clock::now() < *due) {
        }
        return true;
    }

    timespec pollTimeout() const {
        auto next = Clock::now() + std::chrono::seconds(1);
        if (const auto due = nextScheduled()) {
            next = std::min(next, o_.paced ? *due - kSpin : *due);
        }
        if (model_.downloadEnded() &&
            model_.flashPagesWritten() + model_.eepromPagesWritten() != savedPages_) {
            next = std::min(next, lastReceived_ + kQuiet);
        }
        // To the nanosecond: under --paced a whole millisecond per wake-up would dwarf the
        // 22 us a byte takes.
        auto left = std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero());
        // With no client on the device the master reports a hang-up at once; do not spin.
        if (idle_) {
            left = std::max<Clock::duration>(left, std::chrono::milliseconds(10));
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }

    void save() {
        savedPages_ = model_.flashPagesWritten() + model_.eepromPagesWritten();
        writeMemory(o_.flashOut, model_.flash(), o_.format);
        writeMemory(o_.eepromOut, model_.eeprom(), o_.format);
    }

    int finish() const {
        writeTiming();
        for (const auto& v : model_.violations()) {
            std::fprintf(stderr, "qxsim: violation: %s\n", v.c_str());
        }
        return model_.violations().empty() ? 0 : 3;
    }

    void writeTiming() const {
        if (o_.timingOut.empty()) {
            return;
        }
        std::FILE* out = std::fopen(o_.timingOut.c_str(), "w");
        if (out == nullptr) {
            std::fprintf(stderr, "qxsim: cannot write %s\n", o_.timingOut.c_str());
            return;
        }
        const auto us = [](Clock::time_point t) { return Micros(t.time_since_epoch()).count(); };
        for (const TimingEvent& e : timing_) {
            if (e.frame) {
                std::fprintf(out, "frame %u %.3f %.3f\n", e.number, us(e.first), us(e.second));
            } else {
                std::fprintf(out, "reply %02X %.3f\n", e.number, us(e.first));
            }
        }
        std::fclose(out);
    }

    Clock::duration wire(std::size_t bytes) const {
        return std::chrono::duration_cast<Clock::duration>(Micros(kByteMicros * bytes));
    }

    Options o_;
    qx::sim::Instrument model_;
    int master_ = -1;
    int slave_ = -1;
    bool idle_ = false;
    long long receivedTotal_ = 0;
    int savedPages_ = 0;
    Clock::time_point lastReceived_ = Clock::now();
    Clock::time_point rxFree_ = Clock::now();
    Clock::time_point txFree_ = Clock::now();
    std::deque<Scheduled> rx_;
    std::deque<Scheduled> tx_;
    bool lineOpen_ = false;  // a reply line is partly written
    std::uint8_t lineFirst_ = 0;
    std::vector<TimingEvent> timing_;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        if (::pipe(selfPipe) != 0) {
            systemError("pipe");
        }
        ::fcntl(selfPipe[1], F_SETFL, O_NONBLOCK);
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);

        Server server(options);
        const std::string path = server.open();
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
        return server.run();
    } catch (const UsageError& e) {
        std::fprintf(stderr, "qxsim: %s\nTry 'qxsim --help'.\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qxsim: %s\n", e.what());
        return 1;
    }
}
