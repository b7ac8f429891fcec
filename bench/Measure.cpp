#include "bench/Measure.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>

#include "bench/Flood.h"

namespace qx::bench {

namespace {

constexpr std::uint64_t kFloodBytes = std::uint64_t{300} << 20;

}  // namespace

Measurements measure(const Paths& paths, const std::filesystem::path& dir, const Images& images,
                     int runs) {
    Measurements m;
    m.runs = runs;
    // Where the scheduler puts the two ends matters more than anything either does: a wake-up
    // across CPUs costs tens of microseconds on some virtual machines. So the command line runs
    // both as scheduled and with qxsim on the same CPU; the bare client on the same CPU.
    m.cpu = std::max(0, ::sched_getcpu());
    const auto unpaced = [&](Figures& f, Client client, int cpu) {
        f.addUnpaced(download(paths, dir, false, client, images, cpu), client);
    };
    const auto paced = [&](Figures& f, Client client, int cpu) {
        f.addPaced(download(paths, dir, true, client, images, cpu), client);
    };
    for (int r = 0; r < runs; ++r) {
        // Interleaved, so that the machine's mood at the time weighs on every kind alike.
        unpaced(m.free, Client::Cli, -1);
        unpaced(m.oneCpu, Client::Cli, m.cpu);
        unpaced(m.bare, Client::Bare, m.cpu);
        paced(m.free, Client::Cli, -1);
        paced(m.oneCpu, Client::Cli, m.cpu);
        paced(m.bare, Client::Bare, m.cpu);
        paced(m.bareFree, Client::Bare, -1);
        if (!paths.demo.empty()) {
            const Outcome d = download(paths, dir, false, Client::Demo, images);
            m.demoRssKb.push_back(static_cast<double>(d.usage.ru_maxrss));
        }
    }
    m.floodKb = floodPeakKb(paths, dir, kFloodBytes);
    return m;
}

}  // namespace qx::bench
