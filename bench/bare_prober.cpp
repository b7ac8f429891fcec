// qxbareprober: the least a search for the instrument can do, for qxbench to hold the programs
// against. No Qt, no event loop, no lock file: each probe opens the port, sets it raw at 500000
// 8N2 in one call, clears DTR and RTS, purges both queues, writes one 'N', waits for an answer
// for up to 200 ms and closes the port. Seven system calls and one sleep a probe (two where the
// pace leaves time after the 200 ms).
//
//   qxbareprober PER_SECOND PORT...
//
// Probes the ports in turn, PER_SECOND probes a second in all, each started on its own slot of
// an absolute schedule, until a signal ends it. A port that cannot be opened or set spends its
// slot, as it does in the programs. What a probe brings back is read and ignored.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long kAnswerMs = 200;
constexpr long kNsPerMs = 1000000;
constexpr long kNsPerS = 1000000000;

timespec later(timespec t, long long ns) {
    ns += t.tv_nsec;
    t.tv_sec += static_cast<time_t>(ns / kNsPerS);
    t.tv_nsec = static_cast<long>(ns % kNsPerS);
    return t;
}

long long nsUntil(const timespec& t) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(t.tv_sec) - now.tv_sec) * kNsPerS + (t.tv_nsec - now.tv_nsec);
}

// What the programs ask of the line, set whole, with no read of the old settings first. A UART
// that cannot run the speed keeps its old one without an error; the probe goes on, as the
// programs' did before they read the speed back.
termios lineSettings() {
    termios t{};
    t.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
    ::cfsetispeed(&t, B500000);
    ::cfsetospeed(&t, B500000);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return t;
}

void probe(const std::string& port, const termios& settings, const timespec& next) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (::tcsetattr(fd, TCSANOW, &settings) == 0) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        ::ioctl(fd, TIOCMBIC, &lines);  // a pseudo-terminal has none: no matter
        ::tcflush(fd, TCIOFLUSH);
        const char n = 'N';
        if (::write(fd, &n, 1) == 1) {
            const long long leftNs = nsUntil(next);
            long waitMs = leftNs <= 0 ? 0 : static_cast<long>((leftNs + kNsPerMs - 1) / kNsPerMs);
            waitMs = waitMs < kAnswerMs ? waitMs : kAnswerMs;
            pollfd in{fd, POLLIN, 0};
            if (::poll(&in, 1, static_cast<int>(waitMs)) == 1 && (in.revents & POLLIN)) {
                char answer[64];
                (void)!::read(fd, answer, sizeof answer);
            }
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const double perSecond = argc >= 3 ? std::atof(argv[1]) : 0;
    if (perSecond <= 0) {
        std::fprintf(stderr, "usage: qxbareprober PER_SECOND PORT...\n");
        return 2;
    }
    const std::vector<std::string> ports(argv + 2, argv + argc);
    const auto periodNs = static_cast<long long>(1e9 / perSecond);
    const termios settings = lineSettings();
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (std::size_t turn = 0;; ++turn) {
        const timespec next = later(start, periodNs);
        probe(ports[turn % ports.size()], settings, next);
        const long long leftNs = nsUntil(next);
        if (leftNs > 0) {
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            start = next;
        } else if (leftNs < -periodNs) {
            ::clock_gettime(CLOCK_MONOTONIC, &start);  // far behind: no burst to catch up
        } else {
            start = next;
        }
    }
}
