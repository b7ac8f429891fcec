// Idle search: a program that finds no instrument passes over the port list again and again
// (a pass every 200 ms or so, as long as the user takes to find the cable, or all day in
// --watch). Each is measured alone, on the system's own ports, once it has settled: its CPU
// time from /proc (every thread) and, where perf can count tracepoints, its system calls.

#include "bench/IdleSearch.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/Download.h"
#include "bench/Failure.h"
#include "bench/ProcessWindow.h"
#include "bench/Table.h"
#include "testkit/ChildProcess.h"

namespace qx::bench {

namespace {

constexpr auto kSettle = std::chrono::seconds(2);  // start-up is not idle
constexpr int kWindowS = 20;
constexpr double kCpuTargetPercent = 0.5;

struct Idle {
    double cpuPercent = 0;     // of one CPU
    double syscallsPerS = -1;  // -1: not counted
};

Idle idleRun(const IdleSetup& s, const std::string& program, const std::vector<std::string>& args,
             const std::string& name, std::vector<std::string> env) {
    testkit::ChildProcess child(program, args, inDir(s.dir, name, false, std::move(env), -1));
    std::this_thread::sleep_for(kSettle);
    if (!child.running()) {
        throw Failure("idle search: " + name +
                      " ended early: " + readFile(s.dir / (name + ".err")));
    }
    const ProcessWindow window = watchProcess(child.pid(), kWindowS, s.dir, name);
    const Idle idle{window.cpuPercent(), window.syscallsPerS()};
    if (!child.running()) {
        throw Failure("idle search: " + name +
                      " ended early: " + readFile(s.dir / (name + ".err")));
    }
    child.signal(SIGTERM);
    child.wait();
    return idle;
}

std::vector<std::string> listedPorts(const IdleSetup& s) {
    testkit::ChildProcess list(s.cli, {"--list-ports"}, inDir(s.dir, "idle-list", true, {}, -1));
    list.wait();
    std::vector<std::string> ports;
    std::istringstream lines(list.output());
    for (std::string line; std::getline(lines, line);) {
        ports.push_back(line.substr(0, line.find(' ')));  // the name; what is known of it follows
    }
    return ports;
}

}  // namespace

void reportIdleSearch(const IdleSetup& setup) {
    const std::vector<std::string> ports = listedPorts(setup);
    Idle desktop;
    if (!setup.desktop.empty()) {
        desktop = idleRun(setup, setup.desktop, {}, "idle-desktop", {"QT_QPA_PLATFORM=offscreen"});
    }
    const Idle cli = idleRun(setup, setup.cli, {"--search-timeout", "0"}, "idle-cli", {});
    // The same search over the first port named, so never listed: what the probe itself costs
    // (opening the port, its lock file, the line settings, the probe byte, closing it).
    Idle probe;
    if (!ports.empty()) {
        probe = idleRun(setup, setup.cli, {"--search-timeout", "0", "--port", ports.front()},
                        "idle-probe", {});
    }
    const auto cpu = [](bool ran, const Idle& i) {
        return ran ? format("%.2f %%", i.cpuPercent) : std::string("-");
    };
    const auto calls = [](bool ran, const Idle& i) {
        return !ran || i.syscallsPerS < 0 ? std::string("-") : format("%.0f /s", i.syscallsPerS);
    };
    const bool withDesktop = !setup.desktop.empty();
    const bool met = cli.cpuPercent <= kCpuTargetPercent &&
                     (!withDesktop || desktop.cpuPercent <= kCpuTargetPercent);
    std::printf("\n");
    row("idle search, no instrument", {"desktop", "command line", "probe alone", "target"});
    row("  CPU (of one CPU)", {cpu(withDesktop, desktop), cpu(true, cli),
                               cpu(!ports.empty(), probe), "<= 0.5 % " + verdict(met)});
    row("  system calls",
        {calls(withDesktop, desktop), calls(true, cli), calls(!ports.empty(), probe)});
    std::printf(
        "qxbooter (offscreen platform) and qxbooter-cli --search-timeout 0, each alone, searching\n"
        "the %d port(s) this system lists with no instrument; probe alone: qxbooter-cli --port\n"
        "with the first of them. %d s each after %d s of settling; CPU from /proc, system calls\n"
        "counted by perf (- where perf is missing or may not count).\n",
        static_cast<int>(ports.size()), kWindowS, static_cast<int>(kSettle.count()));
}

}  // namespace qx::bench
