// Idle search: a program that finds no instrument passes over its ports again and again, for as
// long as the user takes to find the cable, or all day on a production bench. Each program and
// mode is left searching alone, then, in the same round, the bare prober (bench/bare_prober.cpp)
// probes the same ports at the rate the program did: what the program costs beyond the probes
// themselves is the ratio of the two.
//
// The probes are counted where they arrive: the 'N' bytes a pseudo-terminal's far end (ours)
// received, and for a UART of the system the bytes its driver sent (tx in
// /proc/tty/driver/serial). A port counted neither way leaves the rate unknown.

#include "bench/IdleSearch.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/Download.h"
#include "bench/Failure.h"
#include "bench/Figures.h"
#include "bench/ProcessWindow.h"
#include "bench/Table.h"
#include "testkit/ChildProcess.h"
#include "testkit/PtyPair.h"

namespace qx::bench {

namespace {

constexpr auto kStartUp = std::chrono::seconds(3);  // start-up is not idle
constexpr int kWindowS = 20;
constexpr int kSlots = 4;
constexpr double kCpuTargetPercent = 0.5;
constexpr double kRatioNamed = 1.5;   // --port and the slots
constexpr double kRatioListed = 2.5;  // the system's list: Qt's lock file at every open stays

struct Mode {
    std::string label;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> ports;  // what it probes
    double ratioTarget = 0;
};

struct Figures {
    double cpuPercent = 0;  // of one CPU
    double probesPerS = -1;
    double wakeupsPerS = -1;
    double syscallsPerS = -1;
};

struct Round {
    Figures program;
    std::optional<Figures> bare;  // not run where the program probed nothing, or uncounted
};

// The bytes a UART's driver has sent, by its line in /proc/tty/driver/serial; -1 if unknown.
double uartSent(const std::string& port) {
    const std::string prefix = "/dev/ttyS";
    if (port.rfind(prefix, 0) != 0) {
        return -1;
    }
    const std::string line = port.substr(prefix.size()) + ":";
    std::ifstream in("/proc/tty/driver/serial");
    for (std::string text; std::getline(in, text);) {
        const std::size_t tx = text.find(" tx:");
        if (text.rfind(line, 0) == 0 && tx != std::string::npos) {
            return std::strtod(text.c_str() + tx + 4, nullptr);
        }
    }
    return -1;
}

// The probes that reached the far end of each port since start().
class ProbeCount {
  public:
    ProbeCount(const std::vector<std::string>& ports,
               const std::vector<std::unique_ptr<testkit::PtyPair>>& ptys)
        : ports_(ports), ptys_(ptys) {}

    void start() {
        drained();
        sent_.clear();
        for (const std::string& port : ports_) {
            if (pty(port) == nullptr) {
                sent_.push_back(uartSent(port));
            }
        }
    }

    // -1 when some port cannot be counted.
    double count() {
        double probes = drained();
        std::size_t uart = 0;
        for (const std::string& port : ports_) {
            if (pty(port) != nullptr) {
                continue;
            }
            const double before = sent_[uart++];
            const double after = uartSent(port);
            if (before < 0 || after < 0) {
                return -1;
            }
            probes += after - before;
        }
        return probes;
    }

  private:
    const testkit::PtyPair* pty(const std::string& port) const {
        for (const auto& p : ptys_) {
            if (p->slavePath() == port) {
                return p.get();
            }
        }
        return nullptr;
    }

    // The probe bytes waiting at the far ends of the ports that are ours, read away.
    double drained() const {
        double probes = 0;
        for (const std::string& port : ports_) {
            if (const testkit::PtyPair* p = pty(port)) {
                char bytes[4096];
                ssize_t n = 0;
                while ((n = ::read(p->masterFd(), bytes, sizeof bytes)) > 0) {
                    for (ssize_t i = 0; i < n; ++i) {
                        probes += bytes[i] == 'N' ? 1 : 0;
                    }
                }
            }
        }
        return probes;
    }

    const std::vector<std::string>& ports_;
    const std::vector<std::unique_ptr<testkit::PtyPair>>& ptys_;
    std::vector<double> sent_;  // each UART's, at the start
};

Figures measured(const IdleSetup& s, const std::string& program,
                 const std::vector<std::string>& args, std::vector<std::string> env,
                 const std::string& name, ProbeCount& probes) {
    testkit::ChildProcess child(program, args, inDir(s.dir, name, false, std::move(env), -1));
    std::this_thread::sleep_for(kStartUp);
    const auto endedEarly = [&] {
        return Failure("idle search: " + name +
                       " ended early: " + readFile(s.dir / (name + ".err")));
    };
    if (!child.running()) {
        throw endedEarly();
    }
    probes.start();
    const ProcessWindow window = watchProcess(child.pid(), kWindowS, s.dir, name);
    const double count = probes.count();
    if (!child.running()) {
        throw endedEarly();
    }
    child.signal(SIGTERM);
    child.wait();
    return {window.cpuPercent(), count < 0 ? -1 : count / window.seconds, window.wakeupsPerS(),
            window.syscallsPerS()};
}

Round round(const IdleSetup& s, const Mode& mode, ProbeCount& probes, const std::string& name) {
    Round r;
    r.program = measured(s, mode.program, mode.args, mode.env, name, probes);
    if (r.program.probesPerS > 0 && !mode.ports.empty()) {
        std::vector<std::string> args{format("%.3f", r.program.probesPerS)};
        args.insert(args.end(), mode.ports.begin(), mode.ports.end());
        r.bare = measured(s, s.bareProber, args, {}, name + "-bare", probes);
    }
    return r;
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

// The median of one figure over the rounds; -1 when a round lacks it.
template <typename Get>
double medianOf(const std::vector<Round>& rounds, Get get) {
    std::vector<double> values;
    for (const Round& r : rounds) {
        const double v = get(r);
        if (v < 0) {
            return -1;
        }
        values.push_back(v);
    }
    return median(values);
}

std::string shown(double value, const char* pattern) {
    return value < 0 ? std::string("-") : format(pattern, value);
}

std::string lockDirKind() {
    struct statfs info {};
    if (::statfs("/run/lock", &info) != 0) {
        return "missing";
    }
    return info.f_type == TMPFS_MAGIC ? "a tmpfs" : "not a tmpfs";
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) {
        text += (text.empty() ? "" : ", ") + n;
    }
    return text.empty() ? "none" : text;
}

void printMode(const Mode& mode, const std::vector<Round>& rounds) {
    const double cpu = medianOf(rounds, [](const Round& r) { return r.program.cpuPercent; });
    const double bareCpu =
        medianOf(rounds, [](const Round& r) { return r.bare ? r.bare->cpuPercent : -1; });
    // Each round's program against the bare prober of that round.
    const double ratio = medianOf(rounds, [](const Round& r) {
        return r.bare && r.bare->cpuPercent > 0 ? r.program.cpuPercent / r.bare->cpuPercent : -1;
    });
    const bool cpuMet = cpu <= kCpuTargetPercent;
    const bool ratioMet = ratio >= 0 && ratio <= mode.ratioTarget;
    const std::string target = std::string("<= 0.5 %, ") + format("<= %.1fx: ", mode.ratioTarget) +
                               verdict(cpuMet) + " / " +
                               (ratio < 0 ? std::string("-") : verdict(ratioMet));
    row(mode.label.c_str(),
        {format("%.2f %%", cpu), shown(ratio, "%.2fx"),
         shown(medianOf(rounds, [](const Round& r) { return r.program.probesPerS; }), "%.2f /s"),
         shown(medianOf(rounds, [](const Round& r) { return r.program.wakeupsPerS; }), "%.1f /s"),
         shown(medianOf(rounds, [](const Round& r) { return r.program.syscallsPerS; }), "%.0f /s"),
         target});
    const auto bare = [&](auto get) {
        return medianOf(rounds, [&](const Round& r) { return r.bare ? get(*r.bare) : -1; });
    };
    row("  bare prober, same ports and rate",
        {shown(bareCpu, "%.2f %%"), "",
         shown(bare([](const Figures& f) { return f.probesPerS; }), "%.2f /s"),
         shown(bare([](const Figures& f) { return f.wakeupsPerS; }), "%.1f /s"),
         shown(bare([](const Figures& f) { return f.syscallsPerS; }), "%.0f /s")});
}

}  // namespace

void reportIdleSearch(const IdleSetup& setup) {
    const std::vector<std::string> listed = listedPorts(setup);
    // Ports that take the line's speed and never answer: the far end is ours, open and silent.
    std::vector<std::unique_ptr<testkit::PtyPair>> ptys;
    std::vector<std::string> slots;
    for (int i = 0; i < kSlots; ++i) {
        ptys.push_back(std::make_unique<testkit::PtyPair>());
        slots.push_back(ptys.back()->slavePath());
    }
    const std::string& named = slots.front();
    std::vector<Mode> modes;
    if (!setup.desktop.empty()) {
        const std::vector<std::string> offscreen{"QT_QPA_PLATFORM=offscreen"};
        modes.push_back(
            {"desktop, system list", setup.desktop, {}, offscreen, listed, kRatioListed});
        modes.push_back(
            {"desktop, --port", setup.desktop, {"--port", named}, offscreen, {named}, kRatioNamed});
    }
    modes.push_back({"command line, system list",
                     setup.cli,
                     {"--search-timeout", "0"},
                     {},
                     listed,
                     kRatioListed});
    modes.push_back({"command line, --port",
                     setup.cli,
                     {"--search-timeout", "0", "--port", named},
                     {},
                     {named},
                     kRatioNamed});
    std::vector<std::string> watch{"--watch", "--flash", "QX.hex", "--eeprom", "QX.eep"};
    for (const std::string& slot : slots) {
        watch.insert(watch.end(), {"--port", slot});
    }
    modes.push_back({"--watch, " + std::to_string(kSlots) + " empty slots",
                     setup.cli,
                     watch,
                     {},
                     slots,
                     kRatioNamed});

    std::vector<std::vector<Round>> rounds(modes.size());
    for (int run = 0; run < setup.runs; ++run) {
        for (std::size_t m = 0; m < modes.size(); ++m) {
            ProbeCount probes(modes[m].ports, ptys);
            rounds[m].push_back(round(setup, modes[m], probes, "idle" + std::to_string(m)));
        }
    }

    std::printf("\n");
    row("idle search, no instrument",
        {"CPU", "x bare", "probes", "wake-ups", "system calls", "target"});
    for (std::size_t m = 0; m < modes.size(); ++m) {
        printMode(modes[m], rounds[m]);
    }
    std::printf(
        "Medians of %d rounds; in each round every program alone, then the bare prober on the\n"
        "same ports at the rate the program probed them (its ratio: the program's CPU over the\n"
        "bare prober's, that round). %d s each after %d s to start. CPU of one CPU, from each\n"
        "thread's schedstat; wake-ups: voluntary context switches, every thread; system calls\n"
        "counted by perf (- where perf is missing or may not count); probes: the 'N' bytes that\n"
        "reached the far end (pseudo-terminals held open and silent here; a UART's bytes sent,\n"
        "from /proc/tty/driver/serial, any other program's too), - where a port cannot be\n"
        "counted. The system listed: %s.\n"
        "--port and the slots: pseudo-terminals (%s ...). /run/lock is %s here.\n",
        setup.runs, kWindowS, static_cast<int>(kStartUp.count()), joinedNames(listed).c_str(),
        named.c_str(), lockDirKind().c_str());
}

}  // namespace qx::bench
