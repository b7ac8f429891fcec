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
    double wakeups = -1;   // voluntary context switches, every thread; -1: not readable

    double cpuPercent() const { return 100 * cpuSeconds / seconds; }  // of one CPU
    double syscallsPerS() const { return syscalls < 0 ? -1 : syscalls / seconds; }
    double wakeupsPerS() const { return wakeups < 0 ? -1 : wakeups / seconds; }
};

// Watches pid for `seconds`: its CPU time (to the nanosecond from each thread's schedstat where
// the kernel has it, else in clock ticks from /proc/PID/stat), how often it slept and was woken,
// and, where perf is installed and may count tracepoints, its system calls (perf's files go to
// dir as NAME.perf and NAME-perf.*). A thread that ends within the window takes its share with
// it; the programs measured keep theirs.
ProcessWindow watchProcess(pid_t pid, int seconds, const std::filesystem::path& dir,
                           const std::string& name);

}  // namespace qx::bench
