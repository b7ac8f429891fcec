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
// - a production line: four device-timed qxsim programmed by one qxbooter-cli --all, against
//   one (bench/ProductionLine.cpp).
// - --watch with its units programmed and left attached, four of them beside four empty slots:
//   its CPU share and the probes a second each unit answered (bench/WatchAttached.cpp).
// - an idle search: each program left searching with no instrument (the system's ports, --port,
//   --watch with empty slots), against a bare prober making the same probes at the same rate:
//   CPU share and its ratio, probes, wake-ups and system calls a second (bench/IdleSearch.cpp).
//
// For scale, a bare client runs the same exchange too: the same frames written straight to
// the descriptor, each as soon as poll() reports the acknowledge, no event loop, no logic. What
// it measures is the pty's and qxsim's share, which no client can beat on this machine.
//
// Every download is checked: exit status 0 on both ends, qxsim's memories equal the images.
//
//   qxbench [--runs N] [--keep]     N runs of each kind (default 3); --keep leaves the work dir
//   qxbench --production-line       the production line alone
//   qxbench --idle                  the idle search alone
//   qxbench --watch                 --watch with its units attached, alone
//   qxbench --cli PATH              measure that qxbooter-cli (an older build, say)

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "bench/Download.h"
#include "bench/Failure.h"
#include "bench/IdleSearch.h"
#include "bench/Measure.h"
#include "bench/Overhead.h"
#include "bench/ProductionLine.h"
#include "bench/Report.h"
#include "bench/WatchAttached.h"
#include "bench/Workload.h"

namespace {

using namespace qx::bench;

struct Arguments {
    int runs = 3;
    bool keep = false;
    bool lineOnly = false;   // the production line alone
    bool idleOnly = false;   // the idle search alone
    bool watchOnly = false;  // --watch with its units attached, alone
    std::string cli = QXBOOTER_CLI_PATH;
};

// False for a command line it does not take.
bool parse(int argc, char** argv, Arguments& a) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            a.runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--keep") == 0) {
            a.keep = true;
        } else if (std::strcmp(argv[i], "--production-line") == 0) {
            a.lineOnly = true;
        } else if (std::strcmp(argv[i], "--idle") == 0) {
            a.idleOnly = true;
        } else if (std::strcmp(argv[i], "--watch") == 0) {
            a.watchOnly = true;
        } else if (std::strcmp(argv[i], "--cli") == 0 && i + 1 < argc) {
            a.cli = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

int run(int argc, char** argv) {
    Arguments arguments;
    if (!parse(argc, argv, arguments)) {
        std::fprintf(stderr,
                     "usage: qxbench [--runs N] [--keep] [--production-line] [--idle] [--watch] "
                     "[--cli PATH]\n");
        return 2;
    }
    const Paths paths{QXSIM_PATH, arguments.cli, QXBOOTER_DEMO_PATH, QX_PROBE_PATH};

    char pattern[] = "/tmp/qxbench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw Failure("cannot make a work directory");
    }
    const std::filesystem::path dir = pattern;
    const Images images = makeImages();
    writeImages(images, dir);
    const OverheadSetup setup{paths.qxsim,           paths.cli,     dir, images.flash,
                              images.eepromWithMark, arguments.runs};
    const bool all = !arguments.lineOnly && !arguments.idleOnly && !arguments.watchOnly;
    if (all) {
        const Measurements measurements = measure(paths, dir, images, arguments.runs);
        printReport(measurements);
        reportOverhead(setup,
                       {median(measurements.free.paced), median(measurements.oneCpu.paced),
                        median(measurements.bareFree.paced), median(measurements.bare.paced)});
    }
    if (all || arguments.lineOnly) {
        reportProductionLine(setup);
    }
    if (all || arguments.watchOnly) {
        reportWatchAttached(setup);
    }
    if (all || arguments.idleOnly) {
        reportIdleSearch({QXBOOTER_PATH, paths.cli, QX_BARE_PROBER_PATH, dir, arguments.runs});
    }
    if (!arguments.keep) {
        std::filesystem::remove_all(dir);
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
