/*
 * Samples another process over a fixed window: CPU time, voluntary context switches and, when perf
 * is on PATH, system calls. watchProcess reads per-thread figures from /proc before and after the
 * wait. The wait is perf stat's own `sleep`, or a plain sleep without perf. Each figure is the
 * difference between the two snapshots. CPU falls back to the whole-process stat, and -1 marks a
 * figure that could not be had.
 */
#include "bench/ProcessWindow.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/Download.h"
#include "bench/Failure.h"
#include "testkit/ChildProcess.h"

namespace qx::bench {

namespace {

namespace fs = std::filesystem;

std::string inPath(const char* program) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to "/usr/bin:/bin". An empty result means the program was not
    // found, and watchProcess then only sleeps.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// The first field of perf's CSV line for the tracepoint; -1 when it counted nothing usable.
double perfCount(const fs::path& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
            char* end = nullptr;
            const double count = std::strtod(line.c_str(), &end);
            // A matching line whose count does not start with a number yields -1 rather than 0.
            return end != line.c_str() ? count : -1;
        }
    }
    return -1;
}

// A figure of each thread of pid, by thread id, from /proc/PID/task/TID/FILE.
template <typename Read>
std::map<std::string, double> perThread(pid_t pid, const char* file, Read read) {
    std::map<std::string, double> figures;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // The error_code form makes a vanished process give an empty map instead of throwing. Threads
    // whose file cannot be read or parsed are left out.
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / file);
        double value = 0;
        if (in && read(in, value)) {
            figures[task.path().filename().string()] = value;
        }
    }
    return figures;
}

// Each thread's time on a CPU, in seconds: schedstat's first field is in nanoseconds.
std::map<std::string, double> runTimes(pid_t pid) {
    return perThread(pid, "schedstat", [](std::istream& in, double& value) {
        if (!(in >> value)) {
            return false;
        }
        value /= 1e9;
        return true;
    });
}

std::map<std::string, double> voluntarySwitches(pid_t pid) {
    return perThread(pid, "status", [](std::istream& in, double& value) {
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                value = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
                return true;
            }
        }
        return false;
    });
}

// What the threads alive at the end added since the start (a thread born meanwhile from 0).
double grown(const std::map<std::string, double>& before,
             const std::map<std::string, double>& after) {
    // Example: before {100: 1.0, 101: 0.5} and after {100: 1.4, 102: 0.2} give 0.4 + 0.2 = 0.6.
    // Thread 101, gone by the end, adds nothing.
    double sum = 0;
    for (const auto& [tid, value] : after) {
        const auto was = before.find(tid);
        sum += value - (was != before.end() ? was->second : 0);
    }
    return sum;
}

}  // namespace

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double monotonicUs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses can hold spaces or ')', so the fields are found after the last ')'.
    // close + 2 skips it and the following space.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        throw Failure("cannot read /proc/" + std::to_string(pid) + "/stat");
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) {
            utime = std::stoull(field);
        } else if (n == 15) {
            stime = std::stoull(field);
        }
    }
    // utime and stime are in clock ticks: 250 + 50 ticks at 100 ticks a second is 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProcessWindow watchProcess(pid_t pid, int seconds, const fs::path& dir, const std::string& name) {
    ProcessWindow w;
    const std::string perf = inPath("perf");
    const fs::path counts = dir / (name + ".perf");
    const double startedCpu = cpuSeconds(pid);
    const auto startedRun = runTimes(pid);
    const auto startedSwitches = voluntarySwitches(pid);
    const double started = now();
    w.startedUs = monotonicUs();
    if (!perf.empty()) {
        testkit::ChildProcess counter(
            perf,
            {"stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", counts.string(), "-p",
             std::to_string(pid), "--", "sleep", std::to_string(seconds)},
            inDir(dir, name + "-perf", false, {}, -1));
        counter.wait();
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    w.endedUs = monotonicUs();
    // Measured around the whole wait, so it includes perf's start-up and exit, not only the
    // requested seconds.
    w.seconds = now() - started;
    const auto endedRun = runTimes(pid);
    const auto endedSwitches = voluntarySwitches(pid);
    // Per-thread run times are used only when both snapshots found threads. Otherwise the
    // process's utime and stime are used, at clock-tick resolution.
    w.cpuSeconds = !startedRun.empty() && !endedRun.empty() ? grown(startedRun, endedRun)
                                                            : cpuSeconds(pid) - startedCpu;
    w.wakeups = endedSwitches.empty() ? -1 : grown(startedSwitches, endedSwitches);
    w.syscalls = perf.empty() ? -1 : perfCount(counts);
    return w;
}

}  // namespace qx::bench
