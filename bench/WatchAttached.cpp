// A production bench between units: --watch has programmed the units in its slots and they
// are left attached, the other slots are empty. Nothing is to be done, so what the program
// spends is the search's pace alone: one probe a port a 200 ms window, whatever the port's
// state. The probes a unit answered are on qxsim's own clock (its --timing file: each IWRX
// reply line is one), so they count what reached the far end, not what we meant to send.

#include "bench/WatchAttached.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Download.h"
#include "bench/Failure.h"
#include "bench/ProcessWindow.h"
#include "bench/Table.h"
#include "bench/Workload.h"
#include "testkit/ChildProcess.h"

namespace qx::bench {

namespace {

namespace fs = std::filesystem;

constexpr int kUnits = 4;
constexpr int kEmptySlots = kUnits;  // one after each unit
constexpr int kWindowS = 10;
constexpr auto kSettle = std::chrono::seconds(1);  // the last download's end is not the pace
constexpr double kProgrammedWithinS = 60;          // only against a hang
constexpr double kCpuTargetPercent = 1.0;
constexpr double kProbesTarget = 5.0;  // a second, a port
// One download is every command and the two finish frames; a second download (or a page sent
// again, which the fault-free qxsim never asks for) adds frames.
constexpr int kFramesPerDownload = kCommands + 2;

struct Unit {
    std::unique_ptr<testkit::ChildProcess> sim;
    std::string device;
    fs::path flash;
    fs::path eeprom;
    fs::path timing;
};

// The whole lines: a record being written is not one yet.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

bool contains(const std::string& line, const std::string& what) {
    return line.find(what) != std::string::npos;
}

// Waits until the report holds a result for each unit; a failed result, the cli's end or the
// deadline is a Failure.
void awaitProgrammed(testkit::ChildProcess& cli, const fs::path& report, const fs::path& errors) {
    const double deadline = now() + kProgrammedWithinS;
    for (;;) {
        const std::vector<std::string> results = lines(readFile(report));
        for (const std::string& r : results) {
            if (!contains(r, "\"ok\":true")) {
                throw Failure("watch, attached: a download failed: " + r);
            }
        }
        if (static_cast<int>(results.size()) >= kUnits) {
            return;
        }
        if (!cli.running()) {
            throw Failure("watch, attached: qxbooter-cli ended early: " + readFile(errors));
        }
        if (now() > deadline) {
            throw Failure("watch, attached: " + std::to_string(results.size()) + " of " +
                          std::to_string(kUnits) + " units programmed after " +
                          format("%.0f s", kProgrammedWithinS));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Qt SerialPort creates, syncs and removes a lock file there with every open: on a disk that is
// most of what a probe costs, on a tmpfs (as Debian has it) little.
std::string lockDirKind() {
    struct statfs info {};
    if (::statfs("/run/lock", &info) != 0) {
        return "missing";
    }
    return info.f_type == TMPFS_MAGIC ? "a tmpfs" : "not a tmpfs";
}

struct Probes {
    int count = 0;  // answered in the window
    double perSecond = 0;
    double shortestGapMs = 1e9;
};

// Ends the unit's qxsim, checks that it took one download (one result, the images in its
// memories, one download's frames) and counts the probes it answered in the window.
Probes endUnit(Unit& u, int i, const OverheadSetup& s, const std::vector<std::string>& results,
               const ProcessWindow& window) {
    u.sim->signal(SIGTERM);  // qxsim writes its timing file as it ends
    const int simCode = u.sim->wait();
    if (simCode != 0) {
        throw Failure("watch, attached: qxsim " + std::to_string(i) + " ended with " +
                      std::to_string(simCode) + ": " +
                      readFile(s.dir / ("watch-qxsim" + std::to_string(i) + ".err")));
    }
    const auto records = std::count_if(results.begin(), results.end(), [&](const auto& r) {
        return contains(r, "\"port\":\"" + u.device + "\"");
    });
    if (records != 1) {
        throw Failure("watch, attached: " + std::to_string(records) + " results for " + u.device);
    }
    if (readFile(u.flash) != s.flash || readFile(u.eeprom) != s.eeprom) {
        throw Failure("watch, attached: the memories of " + u.device + " differ from the images");
    }
    int frames = 0;
    std::vector<double> at;  // when each probe in the window was answered
    for (const auto& event : readWords(u.timing)) {
        if (event.size() >= 2 && event[0] == "frame") {
            ++frames;
        } else if (event.size() >= 3 && event[0] == "reply" && event[1] == "49") {
            const double t = std::stod(event[2]);  // an IWRX line: a probe answered
            if (t >= window.startedUs && t <= window.endedUs) {
                at.push_back(t);
            }
        }
    }
    if (frames != kFramesPerDownload) {
        throw Failure("watch, attached: " + u.device + " received " + std::to_string(frames) +
                      " frames, one download is " + std::to_string(kFramesPerDownload));
    }
    Probes p;
    p.count = static_cast<int>(at.size());
    // The intervals between the probes answered, over the window: at one probe a 200 ms window
    // that is at most 5 a second however the window cuts the pace (their plain count can be one
    // more than 5 a second times the window).
    const double windowS = (window.endedUs - window.startedUs) / 1e6;
    p.perSecond = static_cast<double>(std::max(p.count, 1) - 1) / windowS;
    for (std::size_t n = 1; n < at.size(); ++n) {
        p.shortestGapMs = std::min(p.shortestGapMs, (at[n] - at[n - 1]) / 1e3);
    }
    return p;
}

}  // namespace

void reportWatchAttached(const OverheadSetup& s) {
    std::vector<Unit> units(kUnits);
    std::vector<std::string> args{"--watch", "--flash", "QX.hex", "--eeprom", "QX.eep"};
    const fs::path report = s.dir / "watch.report";
    fs::remove(report);
    args.insert(args.end(), {"--report", report.string()});
    for (int i = 0; i < kUnits; ++i) {
        const std::string n = std::to_string(i);
        Unit& u = units[static_cast<std::size_t>(i)];
        u.flash = s.dir / ("watch-flash" + n);
        u.eeprom = s.dir / ("watch-eeprom" + n);
        u.timing = s.dir / ("watch-timing" + n);
        fs::remove(u.flash);
        fs::remove(u.eeprom);
        // Not --exit-after-download: the unit stays on the line, answering the probes.
        u.sim = std::make_unique<testkit::ChildProcess>(
            s.qxsim,
            std::vector<std::string>{"--timing", u.timing.string(), "--flash-out", u.flash.string(),
                                     "--eeprom-out", u.eeprom.string(), "--format", "bin"},
            inDir(s.dir, "watch-qxsim" + n, true, {}, -1));
        u.device = u.sim->firstLine();
        if (u.device.empty()) {
            throw Failure("watch, attached: qxsim did not start: " +
                          readFile(s.dir / ("watch-qxsim" + n + ".err")));
        }
        // An empty slot as a bench has it: a stable name with nothing behind it.
        const fs::path slot = s.dir / ("watch-empty" + n);
        fs::remove(slot);
        fs::create_symlink(s.dir / ("watch-nothing" + n), slot);
        args.insert(args.end(), {"--port", u.device, "--port", slot.string()});
    }

    const fs::path cliErrors = s.dir / "watch-cli.err";
    testkit::ChildProcess cli(s.cli, args, inDir(s.dir, "watch-cli", false, {}, -1));
    awaitProgrammed(cli, report, cliErrors);
    std::this_thread::sleep_for(kSettle);
    const ProcessWindow window = watchProcess(cli.pid(), kWindowS, s.dir, "watch-cli");
    if (!cli.running()) {
        throw Failure("watch, attached: qxbooter-cli ended early: " + readFile(cliErrors));
    }
    cli.signal(SIGTERM);
    const int code = cli.wait();
    if (code != 0) {
        throw Failure("watch, attached: qxbooter-cli ended with " + std::to_string(code) + ": " +
                      readFile(cliErrors));
    }

    const std::vector<std::string> results = lines(readFile(report));
    if (static_cast<int>(results.size()) != kUnits) {
        throw Failure("watch, attached: " + std::to_string(results.size()) + " results for " +
                      std::to_string(kUnits) + " units");
    }
    std::vector<double> rates;   // probes answered a second, each unit
    double shortestGapMs = 1e9;  // between two probes of one unit
    int answered = 0;
    for (int i = 0; i < kUnits; ++i) {
        const Probes p = endUnit(units[static_cast<std::size_t>(i)], i, s, results, window);
        rates.push_back(p.perSecond);
        shortestGapMs = std::min(shortestGapMs, p.shortestGapMs);
        answered += p.count;
    }

    const double most = *std::max_element(rates.begin(), rates.end());
    const double fewest = *std::min_element(rates.begin(), rates.end());
    std::printf("\n");
    row("qxbooter-cli --watch, units attached", {"measured", "", "", "target"});
    row("  CPU (of one CPU)", {format("%.2f %%", window.cpuPercent()), "", "",
                               "<= 1 % " + verdict(window.cpuPercent() <= kCpuTargetPercent)});
    row("  probes answered a second, most",
        {format("%.2f /s", most), "", "", "<= 5 a port " + verdict(most <= kProbesTarget)});
    row("  probes answered a second, fewest", {format("%.2f /s", fewest)});
    row("  shortest time between two probes", {format("%.1f ms", shortestGapMs)});
    row("  probes answered, all units", {format("%.0f", answered)});
    row("  system calls",
        {window.syscalls < 0 ? std::string("-") : format("%.0f /s", window.syscallsPerS())});
    std::printf(
        "One qxbooter-cli --watch over %d qxsim and %d empty slots (symlinks to nothing), each\n"
        "unit programmed once and left attached; %d s from %d s after the last result. CPU from\n"
        "/proc; probes: the IWRX lines each qxsim wrote in that time, a unit's rate the\n"
        "intervals between them over the window; system calls by perf (- where perf is missing\n"
        "or may not count). /run/lock, where each open makes its lock file, is %s here.\n",
        kUnits, kEmptySlots, kWindowS, static_cast<int>(kSettle.count()), lockDirKind().c_str());
}

}  // namespace qx::bench
