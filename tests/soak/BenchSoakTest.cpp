// A busy bench: four slots, each a symlink the test re-points at a qxsim unit or at nothing,
// units plugged, pulled and swapped at random, some of them refusing or dropping replies, and
// one `qxbooter-cli --watch --json --report` serving all four. Everything the run counts or
// records is checked against what each unit received (its memories and its frame log).
//
// QX_SOAK_SEED seeds the schedule (default 1), QX_SOAK_BENCH_SECONDS sets how long units are
// plugged and pulled (default 45). The timing follows the real clock, so a seed repeats the
// decisions, not every interleaving; a failure prints what was done when.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "download/HexImage.h"
#include "testkit/ChildProcess.h"
#include "tests/soak/SoakSupport.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSlots = 4;
// A slot stays empty at least this long between two units. Three windows without a unit make it
// gone, a pass apart (a 200 ms window and its 200 ms of rest): up to 1.4 s after the pull. Ptys
// reuse device numbers: a faster swap is by design the same unit, as a flapping connector is. The
// rest is room for a loaded machine's late timers.
constexpr double kEmptySeconds = 2.0;
// Long enough for any unit to be found and, without faults, programmed (a paced download takes
// about half a second).
constexpr double kLongAttachedSeconds = 2.0;
constexpr const char* kNowhere = "/nonexistent";

using soak::environmentNumber;
using soak::Expected;
using soak::expectedMemories;
using soak::readFile;

// Re-points a slot at once, as a device appears or vanishes.
void point(const fs::path& slot, const std::string& target) {
    const fs::path next = slot.string() + ".next";
    ::unlink(next.c_str());
    if (::symlink(target.c_str(), next.c_str()) != 0 || ::rename(next.c_str(), slot.c_str()) != 0) {
        throw std::runtime_error("cannot point " + slot.string() + " at " + target);
    }
}

struct Unit {
    int id = 0;
    int slot = 0;
    std::vector<std::string> faults;  // qxsim's fault options; empty: a clean unit
    fs::path flash, eeprom, timing, errors;
    std::unique_ptr<testkit::ChildProcess> sim;
    std::string device;
    double plugged = 0;   // seconds since the start
    double pulled = -1;   // -1 while attached
    double pulledUs = 0;  // on the timing files' clock (CLOCK_MONOTONIC, as steady_clock here)
    int simExit = -1;     // 3: it saw protocol violations
    double until = 1e9;   // the start of the next unit's attachment on its slot
};

// What one unit received, from its memories and its timing file.
struct FarEnd {
    bool complete = false;  // both memories equal the images
    // Complete, and both finish frames came after the last page's acknowledge: the run wrote
    // them, so it must call the unit programmed. A unit pulled between its last page and the
    // second finish frame is complete but not finished: the run rightly calls it failed (the
    // instrument never had its finish), or programmed when both frames left the PC but the
    // unit was pulled before it read them. Only that window is left open.
    bool finished = false;
    // Downloads begun: runs of frames, each after a probe answer. A 'Z' goes out only after a
    // probe is answered, and nothing probes a unit during its download, so a second run is a
    // second download (or a probe in the middle of one): either way a fault.
    int downloads = 0;
    int refused = 0;         // 'N' replies
    int unanswered = 0;      // frames with no reply, the two finish frames not counted
    double lastFrameUs = 0;  // when the last frame reached the unit
};

FarEnd farEnd(const Unit& unit, const Expected& expected) {
    FarEnd f;
    f.complete = readFile(unit.flash) == expected.flash && readFile(unit.eeprom) == expected.eeprom;
    std::ifstream in(unit.timing);
    bool inRun = false;
    bool frameWaits = false;  // the last frame has had no reply yet
    int trailing = 0;         // frames since the last boot-loader reply
    int silent = 0;
    for (std::string kind, what; in >> kind >> what;) {
        std::string rest;
        std::getline(in, rest);
        if (kind == "frame") {
            double read = 0;
            std::istringstream(rest) >> read >> f.lastFrameUs;
            if (!inRun) {
                ++f.downloads;
                inRun = true;
            }
            silent += frameWaits ? 1 : 0;
            frameWaits = true;
            ++trailing;
        } else if (what == "49") {  // "IWRX": a probe answered
            inRun = false;
        } else {
            f.refused += what == "4E" ? 1 : 0;
            frameWaits = false;
            trailing = 0;
        }
    }
    silent += frameWaits ? 1 : 0;
    f.finished = f.complete && trailing >= 2;
    f.unanswered = f.finished ? silent - 2 : silent;
    return f;
}

struct Event {
    double at;  // when it was read, seconds since the start
    QJsonObject json;
    std::string line;
};

// The run's events, each stamped as it is read from the pipe.
class EventLog {
  public:
    void take(const std::string& output, double now) {
        for (std::size_t end; (end = output.find('\n', read_)) != std::string::npos;
             read_ = end + 1) {
            std::string line = output.substr(read_, end - read_);
            const QJsonObject json =
                QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            EXPECT_FALSE(json.isEmpty()) << "not a JSON object: " << line;
            events_.push_back({now, json, std::move(line)});
        }
    }
    std::vector<Event> named(const char* name) const {
        std::vector<Event> found;
        std::copy_if(events_.begin(), events_.end(), std::back_inserter(found),
                     [&](const Event& e) { return e.json["event"].toString() == name; });
        return found;
    }
    // A slot's events of one kind while a unit was its latest: from the plug until the next
    // unit's. A result that comes after a pull (the run noticing the loss) is still its unit's.
    std::vector<Event> of(const Unit& unit, const std::string& port, const char* name) const {
        std::vector<Event> found = named(name);
        std::erase_if(found, [&](const Event& e) {
            return e.json["port"].toString().toStdString() != port || e.at < unit.plugged ||
                   e.at >= unit.until;
        });
        return found;
    }

  private:
    std::size_t read_ = 0;
    std::vector<Event> events_;
};

std::string text(const QJsonObject& json) {
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
}

std::vector<QJsonObject> reportLines(const fs::path& path) {
    std::vector<QJsonObject> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
        EXPECT_FALSE(lines.back().isEmpty()) << "not a JSON object: " << line;
    }
    return lines;
}

TEST(BenchSoak, RandomlyPluggedUnitsAreEachProgrammedOnceAndCountedRight) {
    const long seed = environmentNumber("QX_SOAK_SEED", 1);
    const double seconds = static_cast<double>(environmentNumber("QX_SOAK_BENCH_SECONDS", 45));
    const Expected expected = expectedMemories();
    const fs::path dir =
        fs::temp_directory_path() / ("qx-bench-soak-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    const auto uniform = [&](double from, double to) {
        return std::uniform_real_distribution<double>(from, to)(random);
    };
    const Clock::time_point start = Clock::now();
    const auto now = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::ostringstream schedule;
    const auto log = [&](const std::string& what) {
        char at[32];
        std::snprintf(at, sizeof at, "%8.3f  ", now());
        schedule << at << what << '\n';
    };
    std::ostringstream farEnds;
    // Whatever is known by then, on a failure or an exception: enough to repeat and read it.
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } dump{[&] {
        if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
            std::cerr << "QX_SOAK_SEED=" << seed << ", kept in " << dir.string() << "\n"
                      << schedule.str() << "\nthe units:\n"
                      << farEnds.str() << "\nthe run's errors:\n"
                      << readFile(dir / "cli.err");
        } else {
            fs::remove_all(dir);
        }
    }};

    std::array<fs::path, kSlots> links;  // the slots' names
    std::vector<std::string> cliArgs{"--watch",  "--json",
                                     "--report", (dir / "report.jsonl").string(),
                                     "-f",       QX_SAMPLES "/QX.hex",
                                     "-e",       QX_SAMPLES "/QX.eep"};
    for (int i = 0; i < kSlots; ++i) {
        links[i] = dir / ("slot" + std::to_string(i));
        point(links[i], kNowhere);
        cliArgs.insert(cliArgs.end(), {"-p", links[i].string()});
    }
    testkit::ChildOptions cliOptions;
    cliOptions.stdoutOnPipe = true;  // read as it comes, so that each event has its time
    cliOptions.stderrFile = dir / "cli.err";
    cliOptions.guardMs = 30000;
    testkit::ChildProcess cli(QXBOOTER_CLI_PATH, cliArgs, cliOptions);
    EventLog events;

    std::vector<std::unique_ptr<Unit>> units;
    std::array<Unit*, kSlots> attached{};
    std::array<double, kSlots> emptySince{};
    std::array<double, kSlots> swapAt{-1, -1, -1, -1};  // a swap's plug still to come

    const auto plug = [&](int slot) {
        auto u = std::make_unique<Unit>();
        u->id = static_cast<int>(units.size()) + 1;
        u->slot = slot;
        const double kind = uniform(0, 1);
        if (kind < 0.15) {
            u->faults = {"--refuse", "0.05"};
        } else if (kind < 0.3) {
            u->faults = {"--silence", "0.02"};
        }
        const fs::path base = dir / ("u" + std::to_string(u->id));
        u->flash = base.string() + ".flash";
        u->eeprom = base.string() + ".eep";
        u->timing = base.string() + ".timing";
        u->errors = base.string() + ".err";
        std::vector<std::string> args{"--paced",
                                      "--format",
                                      "bin",
                                      "--seed",
                                      std::to_string(u->id),
                                      "--flash-out",
                                      u->flash.string(),
                                      "--eeprom-out",
                                      u->eeprom.string(),
                                      "--timing",
                                      u->timing.string()};
        args.insert(args.end(), u->faults.begin(), u->faults.end());
        testkit::ChildOptions options;
        options.stdoutOnPipe = true;  // its first line is the device path
        options.stderrFile = u->errors;
        options.guardMs = 10000;
        u->sim = std::make_unique<testkit::ChildProcess>(QXSIM_PATH, args, options);
        u->device = u->sim->firstLine();
        if (u->device.empty()) {
            throw std::runtime_error("qxsim gave no device: " + readFile(options.stderrFile));
        }
        point(links[slot], u->device);
        u->plugged = now();
        log("slot " + std::to_string(slot) + ": plugged unit " + std::to_string(u->id) + " (" +
            u->device + (u->faults.empty() ? "" : " " + u->faults[0] + " " + u->faults[1]) + ")");
        attached[slot] = u.get();
        units.push_back(std::move(u));
    };
    const auto pull = [&](int slot) {
        Unit& u = *attached[slot];
        point(links[slot], kNowhere);
        u.sim->signal(SIGTERM);  // it writes its memories and timing as it ends
        u.simExit = u.sim->wait();
        u.pulled = emptySince[slot] = now();
        u.pulledUs =
            std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
        attached[slot] = nullptr;
        log("slot " + std::to_string(slot) + ": pulled unit " + std::to_string(u.id));
    };
    // Reads the run's events until `until`, plugging the swaps that fall due meanwhile.
    const auto pump = [&](double until) {
        for (double t; (t = now()) < until;) {
            double next = until;
            for (int i = 0; i < kSlots; ++i) {
                if (swapAt[i] >= 0 && swapAt[i] <= t) {
                    swapAt[i] = -1;
                    plug(i);
                } else if (swapAt[i] >= 0) {
                    next = std::min(next, swapAt[i]);
                }
            }
            const int ms = std::max(0, static_cast<int>((next - now()) * 1000));
            if (cli.outputOpen()) {
                pollfd p{cli.outputFd(), POLLIN, 0};
                ::poll(&p, 1, ms);
                cli.readAvailable();
                events.take(cli.output(), now());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
        }
    };

    while (now() < seconds && cli.running()) {
        pump(now() + uniform(0.05, 0.6));
        const int slot = std::uniform_int_distribution<int>(0, kSlots - 1)(random);
        const double r = uniform(0, 1);
        if (attached[slot] == nullptr) {
            if (r < 0.6 && swapAt[slot] < 0 && now() - emptySince[slot] >= kEmptySeconds) {
                plug(slot);
            }
        } else if (r < 0.35) {
            pull(slot);
        } else if (r < 0.45) {  // swapped for another unit as soon as the slot allows
            pull(slot);
            swapAt[slot] = now() + uniform(kEmptySeconds, kEmptySeconds + 0.8);
        }
    }
    swapAt.fill(-1);
    log("plugging ends");

    // Every unit still attached gets found and finishes its download before the run is stopped.
    const auto allAttachedHaveResults = [&] {
        return std::all_of(attached.begin(), attached.end(), [&](const Unit* u) {
            return u == nullptr || !events.of(*u, links[u->slot].string(), "result").empty();
        });
    };
    for (const double limit = now() + 30;
         now() < limit && cli.running() && !allAttachedHaveResults();) {
        pump(now() + 0.1);
    }
    log("SIGTERM to the run");
    cli.signal(SIGTERM);
    const int cliExit = cli.wait();
    events.take(cli.output(), now());
    log("the run ended with " + std::to_string(cliExit));
    for (int i = 0; i < kSlots; ++i) {
        if (attached[i] != nullptr) {
            pull(i);
        }
    }
    ASSERT_GE(cliExit, 0) << "the run did not end by itself on SIGTERM";

    // Each unit's window on its slot: until the next unit there.
    for (auto& u : units) {
        u->until = 1e9;
        for (const auto& v : units) {
            if (v->slot == u->slot && v->plugged > u->plugged) {
                u->until = std::min(u->until, v->plugged);
            }
        }
    }

    const std::vector<Event> results = events.named("result");
    int ok = 0;
    for (const Event& e : results) {
        ok += e.json["ok"].toBool() ? 1 : 0;
    }

    // The report file has each result event's record, line for line.
    const std::vector<QJsonObject> lines = reportLines(dir / "report.jsonl");
    EXPECT_EQ(lines.size(), results.size());
    for (std::size_t i = 0; i < std::min(lines.size(), results.size()); ++i) {
        QJsonObject line = lines[i];
        QJsonObject result = results[i].json;
        EXPECT_TRUE(line["time"].isString()) << results[i].line;
        line.remove("time");
        result.remove("event");
        EXPECT_TRUE(line == result) << "report line " << i + 1 << ": " << text(lines[i])
                                    << "\nits result: " << results[i].line;
    }

    const std::vector<Event> done = events.named("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].json["exit"].toInt(), cliExit);
    EXPECT_EQ(cliExit, ok == static_cast<int>(results.size()) ? 0 : 4);
    EXPECT_EQ(done[0].json["programmed"].toInt(), ok);
    EXPECT_EQ(done[0].json["failed"].toInt(), static_cast<int>(results.size()) - ok);

    // Each unit against what it received.
    int complete = 0;
    int finished = 0;
    int inFinishWindow = 0;
    int restarts = 0;
    int sameDevice = 0;  // units on the device number their slot's last unit had
    std::size_t attributed = 0;
    for (const auto& u : units) {
        for (const auto& v : units) {
            sameDevice += v->slot == u->slot && v->until == u->plugged && v->device == u->device;
        }
        SCOPED_TRACE("unit " + std::to_string(u->id) + " on slot " + std::to_string(u->slot));
        const std::string port = links[u->slot].string();
        const FarEnd f = farEnd(*u, expected);
        const auto mine = events.of(*u, port, "result");
        const auto found = events.of(*u, port, "found");
        const double attachedFor = u->pulled - u->plugged;
        complete += f.complete ? 1 : 0;
        finished += f.finished ? 1 : 0;
        attributed += mine.size();
        farEnds << "unit " << u->id << ": attached " << attachedFor << " s, "
                << (f.finished   ? "finished"
                    : f.complete ? "complete"
                                 : "incomplete")
                << ", " << f.downloads << " downloads, " << found.size() << " found, "
                << mine.size() << " results" << (mine.empty() ? "" : ": " + mine[0].line) << '\n';

        EXPECT_EQ(u->simExit, 0) << readFile(u->errors);  // 3: violations
        EXPECT_LE(f.downloads, 1) << "downloaded twice";
        EXPECT_LE(mine.size(), 1u) << "more than one record";
        // Every unit found has one record, and every unit whose download began was found.
        EXPECT_EQ(found.size(), mine.size());
        if (f.downloads > 0 || attachedFor >= kLongAttachedSeconds) {
            EXPECT_EQ(mine.size(), 1u) << "no record";
        }
        if (mine.size() != 1) {
            continue;
        }
        const QJsonObject& r = mine[0].json;
        if (r["ok"].toBool()) {
            EXPECT_TRUE(f.complete) << "programmed, said the run";
        }
        if (f.finished) {
            EXPECT_TRUE(r["ok"].toBool()) << "both finish frames arrived";
            EXPECT_EQ(r["refusals"].toInt(), f.refused);
            EXPECT_EQ(r["timeouts"].toInt(), f.unanswered);
            EXPECT_EQ(r["restarts"].toInt(), f.refused + f.unanswered);
            restarts += r["restarts"].toInt();
        } else if (f.complete) {
            ++inFinishWindow;
            EXPECT_LT(u->pulledUs - f.lastFrameUs, 1e6)
                << "its last page written, yet no finish frames in the second after it";
        }
        if (u->faults.empty() && attachedFor >= kLongAttachedSeconds) {
            EXPECT_TRUE(r["ok"].toBool()) << "a clean unit left attached was not programmed";
        }
    }
    EXPECT_EQ(attributed, results.size()) << "results outside any unit's time on its slot";
    // The counts as the far ends have them: every finished unit was called programmed, and
    // nothing incomplete was; only units pulled in their finish window may go either way.
    EXPECT_GE(ok, finished);
    EXPECT_LE(ok, complete);
    EXPECT_GT(finished, 0);
    EXPECT_GT(restarts, 0) << "no fault took effect";

    RecordProperty("units", static_cast<int>(units.size()));
    RecordProperty("programmed", ok);
    std::cout << units.size() << " units, " << results.size() << " results, " << ok
              << " programmed, " << complete << " complete at the far end (" << finished
              << " finished, " << inFinishWindow << " pulled in their finish window), " << restarts
              << " restarts, " << sameDevice << " on the device number of their slot's last unit\n";
}

}  // namespace
}  // namespace qx
