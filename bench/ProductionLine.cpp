// A production line: one qxbooter-cli --all programming several instruments at once. Each
// qxsim is paced at the wire rate with the device's own write times, so a download takes what
// a real instrument takes; four side by side should take hardly longer than one, and a dead
// port among three should cost the three nothing (each download starts when its unit answers).

#include "bench/ProductionLine.h"

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Download.h"
#include "bench/Figures.h"
#include "bench/ProcessWindow.h"
#include "bench/Table.h"
#include "testkit/ChildProcess.h"
#include "testkit/PtyPair.h"

namespace qx::bench {

namespace {

namespace fs = std::filesystem;

constexpr double kTarget = 1.15;      // four against one
constexpr double kDeadTarget = 1.05;  // three and a dead port against three

// One qxbooter-cli run: wall time from its start to its exit, and the CPU time and peak memory
// that the cli's own usage reports, not those of the qxsims.
struct Run {
    double seconds = 0;  // start to exit
    double cpuSeconds = 0;
    long peakKb = 0;
};

// Turns a rusage time into seconds: {1, 250000} is 1.25 s.
double secondsOf(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// deadPort: a port that opens and never answers, listed first.
Run lineRun(const OverheadSetup& s, int instruments, bool deadPort = false) {
    // Each qxsim is started and its first line, the device path, is read before the cli starts, so
    // the timed span holds none of their start-up; each path becomes one --port after the dead
    // one.
    std::vector<std::unique_ptr<qx::testkit::ChildProcess>> sims;
    std::vector<std::string> args{"--all", "--yes", "--flash", "QX.hex", "--eeprom", "QX.eep"};
    // dead is held until lineRun returns, so the pseudo-terminal outlives the cli.
    std::unique_ptr<qx::testkit::PtyPair> dead;
    if (deadPort) {
        dead = std::make_unique<qx::testkit::PtyPair>();
        args.insert(args.end(), {"--port", dead->slavePath()});
    }
    for (int i = 0; i < instruments; ++i) {
        const std::string n = std::to_string(i);
        // --exit-after-download makes each qxsim end on its own, which the wait below relies on.
        sims.push_back(std::make_unique<qx::testkit::ChildProcess>(
            s.qxsim,
            std::vector<std::string>{
                "--paced", "--flash-out", (s.dir / ("line-flash" + n)).string(), "--eeprom-out",
                (s.dir / ("line-eeprom" + n)).string(), "--format", "bin", "--exit-after-download"},
            inDir(s.dir, "line-qxsim" + n, true, {}, -1)));
        const std::string device = sims.back()->firstLine();
        if (device.empty()) {
            throw std::runtime_error("production line: qxsim did not start");
        }
        args.insert(args.end(), {"--port", device});
    }
    Run run;
    const double started = now();
    qx::testkit::ChildProcess cli(s.cli, args, inDir(s.dir, "line-cli", false, {}, -1));
    rusage usage{};
    // The cli's exit code is judged only inside the loop below, so a failing cli is reported after
    // qxsim 0 has been waited for.
    const int code = cli.wait(&usage);
    run.seconds = now() - started;
    run.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    run.peakKb = usage.ru_maxrss;
    for (int i = 0; i < instruments; ++i) {
        const std::string n = std::to_string(i);
        const int simCode = sims[static_cast<std::size_t>(i)]->wait();
        if (code != 0 || simCode != 0) {
            throw std::runtime_error(
                "production line: qxbooter-cli ended with " + std::to_string(code) + ", qxsim " +
                n + " with " + std::to_string(simCode) + ": " + readFile(s.dir / "line-cli.err"));
        }
        // The qxsims wrote binary images (--format bin), so the files compare byte for byte with
        // the images in the setup.
        if (readFile(s.dir / ("line-flash" + n)) != s.flash ||
            readFile(s.dir / ("line-eeprom" + n)) != s.eeprom) {
            throw std::runtime_error("production line: an instrument's memories differ");
        }
    }
    return run;
}

}  // namespace

void reportProductionLine(const OverheadSetup& setup) {
    std::vector<double> one, four, cpu, peak;
    // One and four alternate within each round, so a slow spell of the machine falls on both
    // series; CPU time and peak memory come from the four-unit runs only.
    for (int r = 0; r < setup.runs; ++r) {
        one.push_back(lineRun(setup, 1).seconds);
        const Run run = lineRun(setup, 4);
        four.push_back(run.seconds);
        cpu.push_back(run.cpuSeconds);
        peak.push_back(static_cast<double>(run.peakKb));
    }
    // A worked case with medians: 0.70 s for four against 0.65 s for one is 1.077, met under 1.15.
    const double ratio = median(four) / median(one);
    std::printf("\n");
    row("qxbooter-cli --all, device-timed", {"one", "four", "", "target"});
    row("  start to exit", {format("%.3f s", median(one)), format("%.3f s", median(four))});
    row("  four against one",
        {"", format("%.3f", ratio), "", "<= 1.15 " + verdict(ratio <= kTarget)});
    row("  CPU (user + system), four", {"", format("%.3f s", median(cpu))});
    row("  peak resident memory, four", {"", format("%.0f KiB", median(peak))});

    std::vector<double> three, threeDead;
    // The runs with and without the dead port alternate the same way.
    for (int r = 0; r < setup.runs; ++r) {
        three.push_back(lineRun(setup, 3).seconds);
        threeDead.push_back(lineRun(setup, 3, true).seconds);
    }
    // A worked case: 0.66 s with the dead port against 0.65 s without is 1.015, met under 1.05.
    const double deadRatio = median(threeDead) / median(three);
    row("qxbooter-cli --all, a dead port", {"three", "+ dead", "", "target"});
    row("  start to exit", {format("%.3f s", median(three)), format("%.3f s", median(threeDead))});
    row("  with against without",
        {"", format("%.3f", deadRatio), "", "<= 1.05 " + verdict(deadRatio <= kDeadTarget)});
    std::printf(
        "One qxbooter-cli --all --yes over one or four qxsim --paced (wire rate and the device's\n"
        "write times), full flash and EEPROM each, start to exit; medians of %d runs each.\n"
        "The dead port is a pseudo-terminal nobody answers on, listed first.\n",
        setup.runs);
}

}  // namespace qx::bench
