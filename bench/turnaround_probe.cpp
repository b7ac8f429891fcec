// libqxprobe.so: loaded into the unchanged qxbooter-cli with LD_PRELOAD, it time-stamps, on the
// monotonic clock, what our side does with the serial line around each acknowledge: when the
// event loop's poll() returned, when the read() that brought the acknowledge's CR returned, and
// when the write() of the next 34-byte frame was called. Nothing else is changed; the costs are
// three clock reads per command. QX_PROBE_OUT names the file written at exit:
//
//   ack POLL_US READ_US        a read from a terminal that held a CR
//   frame CALL_US CPU_US       the write() of a frame ("D" and 33 more bytes) to a terminal,
//                              with the process's CPU time (user + system) at that moment

#include <dlfcn.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/Frames.h"

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PollFn = int (*)(pollfd*, nfds_t, int);

constexpr std::size_t kCapacity = 1 << 16;

struct Record {
    char kind;  // 'a' ack, 'f' frame
    double first;
    double second;
};

Record records[kCapacity];
std::atomic<std::size_t> used{0};
double lastPollReturn = 0;
signed char ttyKnown[1024];  // 0 unknown, 1 a terminal, -1 not

double nowUs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

bool isTerminal(int fd) {
    if (fd < 0 || fd >= static_cast<int>(sizeof ttyKnown)) {
        return false;
    }
    if (ttyKnown[fd] == 0) {
        ttyKnown[fd] = ::isatty(fd) ? 1 : -1;
    }
    return ttyKnown[fd] == 1;
}

void add(char kind, double first, double second) {
    const std::size_t at = used.fetch_add(1);
    if (at < kCapacity) {
        records[at] = {kind, first, second};
    }
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool enabled() {
    static const bool on = std::getenv("QX_PROBE_OUT") != nullptr;
    return on;
}

__attribute__((destructor)) void dump() {
    const char* path = std::getenv("QX_PROBE_OUT");
    if (path == nullptr) {
        return;
    }
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
        return;
    }
    const std::size_t n = std::min(used.load(), kCapacity);
    for (std::size_t i = 0; i < n; ++i) {
        if (records[i].kind == 'a') {
            std::fprintf(out, "ack %.3f %.3f\n", records[i].first, records[i].second);
        } else {
            std::fprintf(out, "frame %.3f %.3f\n", records[i].first, records[i].second);
        }
    }
    std::fclose(out);
}

}  // namespace

// A descriptor closed and reused keeps its verdict; the port is the only terminal the program
// opens, so that does not matter here.
extern "C" int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    static const PollFn real = next<PollFn>("poll");
    const int n = real(fds, count, timeoutMs);
    if (n > 0 && enabled()) {
        lastPollReturn = nowUs();
    }
    return n;
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const ReadFn real = next<ReadFn>("read");
    const ssize_t n = real(fd, buffer, size);
    if (n > 0 && enabled() && std::memchr(buffer, '\r', static_cast<std::size_t>(n)) != nullptr &&
        isTerminal(fd)) {
        add('a', lastPollReturn, nowUs());
    }
    return n;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
    static const WriteFn real = next<WriteFn>("write");
    if (size == qx::kFrameSize && enabled() && static_cast<const char*>(buffer)[0] == 'D' &&
        isTerminal(fd)) {
        add('f', nowUs(), nowUs(CLOCK_PROCESS_CPUTIME_ID));
    }
    return real(fd, buffer, size);
}
