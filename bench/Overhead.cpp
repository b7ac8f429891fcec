// The command line's overhead: how much longer a run takes, from the command to the exit, than
// the download itself on the instrument's clock. Against an instant qxsim it is all our own
// time; against one paced at the wire rate with the device's write times it is what a
// production bench waits on top of the line and the memories.

#include "bench/Overhead.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "bench/Download.h"
#include "bench/Figures.h"
#include "bench/Table.h"
#include "testkit/ChildProcess.h"

namespace qx::bench {

namespace {

namespace fs = std::filesystem;

constexpr double kOverheadTargetMs = 100.0;
constexpr double kSameSchedulingTarget = 1.05;

double nowUs() {
    // The steady clock is CLOCK_MONOTONIC, which qxsim's time stamps use too.
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One run, in microseconds of the monotonic clock.
struct Run {
    double started = 0;     // just before qxbooter-cli was started
    double identified = 0;  // qxsim wrote the answer to the probe
    double firstFrame = 0;  // qxsim read the first frame's last byte
    double lastFrame = 0;   // the last frame reached the instrument
    double exited = 0;      // qxbooter-cli's exit was seen

    double downloadMs() const { return (lastFrame - firstFrame) / 1e3; }
    double wholeMs() const { return (exited - started) / 1e3; }
    double overheadMs() const { return wholeMs() - downloadMs(); }
};

// The events of qxsim's timing file this needs ("frame N READ ARRIVED", "reply XX WRITTEN").
void readTiming(const fs::path& path, Run& run) {
    std::ifstream in(path);
    bool frames = false;
    for (std::string kind, what; in >> kind >> what;) {
        double first = 0;
        in >> first;
        if (kind == "frame") {
            double arrived = 0;
            in >> arrived;
            if (!frames) {
                run.firstFrame = first;
                frames = true;
            }
            run.lastFrame = arrived;
        } else if (kind == "reply" && what == "49" && run.identified == 0) {
            run.identified = first;  // "IWRX"
        }
    }
    if (!frames || run.identified == 0) {
        throw std::runtime_error("overhead: no identification or no frames in qxsim's timing");
    }
}

// paced: at the wire rate with qxsim's own flash and EEPROM write times.
Run timedRun(const OverheadSetup& s, bool paced) {
    const fs::path flashOut = s.dir / "overhead-flash.bin";
    const fs::path eepromOut = s.dir / "overhead-eeprom.bin";
    const fs::path timing = s.dir / "overhead-timing.txt";
    std::vector<std::string> simArgs{"--timing",        timing.string(), "--flash-out",
                                     flashOut.string(), "--eeprom-out",  eepromOut.string(),
                                     "--format",        "bin",           "--exit-after-download"};
    if (paced) {
        simArgs.push_back("--paced");
    }
    qx::testkit::ChildProcess sim(s.qxsim, simArgs, inDir(s.dir, "overhead-qxsim", true, {}, -1));
    const std::string device = sim.firstLine();
    if (device.empty()) {
        throw std::runtime_error("overhead: qxsim did not start: " +
                                 readFile(s.dir / "overhead-qxsim.err"));
    }
    Run run;
    run.started = nowUs();
    qx::testkit::ChildProcess cli(
        s.cli, {"--port", device, "--yes", "--flash", "QX.hex", "--eeprom", "QX.eep"},
        inDir(s.dir, "overhead-cli", false, {}, -1));
    const int code = cli.wait();
    run.exited = nowUs();
    const int simCode = sim.wait();
    if (code != 0 || simCode != 0) {
        throw std::runtime_error("overhead: qxbooter-cli ended with " + std::to_string(code) +
                                 ", qxsim with " + std::to_string(simCode) + ": " +
                                 readFile(s.dir / "overhead-cli.err") +
                                 readFile(s.dir / "overhead-qxsim.err"));
    }
    if (readFile(flashOut) != s.flash || readFile(eepromOut) != s.eeprom) {
        throw std::runtime_error("overhead: the instrument's memories differ from the images");
    }
    readTiming(timing, run);
    return run;
}

template <typename F>
double medianOf(const std::vector<Run>& runs, F figure) {
    std::vector<double> v;
    for (const Run& r : runs) {
        v.push_back(figure(r));
    }
    return median(v);
}

}  // namespace

void reportOverhead(const OverheadSetup& setup, const PacedMedians& paced) {
    const double asScheduled = paced.cli / paced.bare;
    const double oneCpu = paced.cliOneCpu / paced.bareOneCpu;
    std::printf("\n");
    row("", {"as scheduled", "1 CPU", "", "target"});
    row("paced, bare client, first to last",
        {format("%.3f s", paced.bare), format("%.3f s", paced.bareOneCpu)});
    row("paced, cli against the bare client",
        {format("%.3f", asScheduled), format("%.3f", oneCpu), "",
         "<= 1.05 " + verdict(asScheduled <= kSameSchedulingTarget) + " / " +
             verdict(oneCpu <= kSameSchedulingTarget)});

    std::vector<Run> instant, timed;
    for (int r = 0; r < setup.runs; ++r) {
        instant.push_back(timedRun(setup, false));
        timed.push_back(timedRun(setup, true));
    }
    const auto seconds = [](const std::vector<Run>& runs, double (Run::*figure)() const) {
        return format("%.3f s", medianOf(runs, [&](const Run& r) { return (r.*figure)() / 1e3; }));
    };
    const auto ms = [](const std::vector<Run>& runs, double Run::*from, double Run::*to) {
        return format("%.1f ms",
                      medianOf(runs, [&](const Run& r) { return (r.*to - r.*from) / 1e3; }));
    };
    const double instantMs = medianOf(instant, [](const Run& r) { return r.overheadMs(); });
    const double timedMs = medianOf(timed, [](const Run& r) { return r.overheadMs(); });
    std::printf("\n");
    row("qxbooter-cli, start to exit", {"instant", "device-timed", "", "target"});
    row("  start to exit", {seconds(instant, &Run::wholeMs), seconds(timed, &Run::wholeMs)});
    row("  download, first to last frame",
        {seconds(instant, &Run::downloadMs), seconds(timed, &Run::downloadMs)});
    row("  overhead", {format("%.1f ms", instantMs), format("%.1f ms", timedMs), "",
                       "<= 100 ms " + verdict(instantMs <= kOverheadTargetMs) + " / " +
                           verdict(timedMs <= kOverheadTargetMs)});
    row("    start to the probe's answer",
        {ms(instant, &Run::started, &Run::identified), ms(timed, &Run::started, &Run::identified)});
    row("    the answer to the first frame", {ms(instant, &Run::identified, &Run::firstFrame),
                                              ms(timed, &Run::identified, &Run::firstFrame)});
    row("    the last frame to the exit",
        {ms(instant, &Run::lastFrame, &Run::exited), ms(timed, &Run::lastFrame, &Run::exited)});
    std::printf(
        "Start to exit: from just before qxbooter-cli is started to its exit, unpinned; the\n"
        "download on qxsim's clock, from the first frame read to the last frame's arrival.\n"
        "Instant: qxsim without pacing. Device-timed: qxsim --paced with its flash and EEPROM\n"
        "write times. Overhead = start to exit - download (medians of %d runs each; the three\n"
        "parts are medians of their own). cli against the bare client: the paced time of\n"
        "qxbooter-cli over the bare client's, both as scheduled or both pinned beside qxsim.\n",
        setup.runs);
}

}  // namespace qx::bench
