/*
 * Measures how much memory qxbooter-cli reaches when the device end of a pseudo-terminal answers
 * its probe and then streams bytes without end. One loop polls the master end. It reads what the
 * program sends and answers the first probe byte once. Only after enough bytes for the probe, 'Z'
 * and a frame does it write `bytes` bytes. Closing the master ends the line, and the exit status
 * and rusage close the run.
 */
#include "bench/Flood.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bench/Failure.h"
#include "link/Frames.h"
#include "testkit/ChildProcess.h"
#include "testkit/PtyPair.h"

namespace qx::bench {

long floodPeakKb(const Paths& paths, const std::filesystem::path& dir, std::uint64_t bytes) {
    testkit::PtyPair pty;
    testkit::ChildProcess cli(paths.cli,
                              {"--port", pty.slavePath(), "--yes", "--max-retries", "100000",
                               "--flash", "QX.hex", "--eeprom", "QX.eep"},
                              inDir(dir, "flood", false, {}, -1));
    const int fd = pty.masterFd();
    std::vector<std::uint8_t> block(1 << 16, kAck);
    std::size_t received = 0;
    bool identified = false;
    std::uint64_t left = bytes;
    int idlePolls = 0;
    while (left > 0) {
        // Every byte read is counted, not just frame bytes, so flooding starts once 2 + kFrameSize
        // bytes have arrived in any form.
        const bool flooding = received >= 2 + kFrameSize;  // the probe, 'Z', a frame
        pollfd p{fd, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) {
            // Only empty or failed polls count here. At 100 ms each, about ten seconds with
            // nothing to read or write ends the run with a Failure.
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
                if (!identified && std::find(in, in + n, kProbeByte) != in + n) {
                    identified = true;
                    const std::uint8_t answer[] = {'I', 'W', 'R', 'X', kLineEnd};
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
    // Exit status 4 is the only one accepted after the hang-up; ru_maxrss is in kilobytes on
    // Linux.
    if (cli.wait(&usage) != 4) {
        throw Failure("flood: qxbooter-cli did not end with a lost line: " +
                      readFile(dir / "flood.err"));
    }
    return usage.ru_maxrss;
}

}  // namespace qx::bench
