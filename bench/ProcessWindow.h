#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qx::bench {

// Seconds on the steady clock, for spans of wall time.
double now();

// CLOCK_MONOTONIC in microseconds: the clock of qxsim's --timing file.
double monotonicUs();

// utime + stime of the whole process (every thread), in seconds, from /proc. Throws Failure.
double cpuSeconds(pid_t pid);

// What a running process did over a stretch of wall time, seen from outside it.
struct ProcessWindow {
    double startedUs = 0;  // CLOCK_MONOTONIC at the start and the end, in microseconds
    double endedUs = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    double syscalls = -1;  // -1: not counted

    double cpuPercent() const { return 100 * cpuSeconds / seconds; }  // of one CPU
    double syscallsPerS() const { return syscalls < 0 ? -1 : syscalls / seconds; }
};

// Watches pid for `seconds`: its CPU time and, where perf is installed and may count
// tracepoints, its system calls (perf's files go to dir as NAME.perf and NAME-perf.*).
ProcessWindow watchProcess(pid_t pid, int seconds, const std::filesystem::path& dir,
                           const std::string& name);

}  // namespace qx::bench
