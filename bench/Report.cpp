/*
 * Prints the benchmark's main table from one Measurements: turnaround on our side and at the far
 * end, the paced first-to-last-frame time against the line's own limit, CPU time and peak memory.
 * Each figure appears in the columns for the free run, the one-CPU run and the bare run where it
 * was measured. Figures are medians of the runs, percentiles pool the runs' samples, and each
 * target cell reads met or MISSED.
 */
#include "bench/Report.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bench/Table.h"
#include "link/Frames.h"
#include "link/Geometry.h"

namespace qx::bench {

namespace {

constexpr int kAckBytes = 2;  // "A" CR
constexpr double kTurnaroundTargetUs = 50.0;
constexpr double kPacedRatioTarget = 1.05;
constexpr double kCpuShareTarget = 0.05;
constexpr double kFloodGrowthTargetKb = 4 * 1024;  // over a whole download's peak

}  // namespace

void printReport(const Measurements& m) {
    const Figures& free = m.free;
    const Figures& oneCpu = m.oneCpu;
    const Figures& bare = m.bare;
    // What the line needs from the first frame to the last finish frame: every command and
    // its acknowledge, the two finish frames, and the one 20 ms tick between those two. (The
    // tick before the first frame and the one after the last lie outside the stretch; with
    // them it is the 736 x 36 x 22 us + 60 ms = 0.64 s of the whole download.)
    const double limitS = (kCommands * (kFrameSize + kAckBytes) * kByteMicros +
                           2 * kFrameSize * kByteMicros + kTickUs) /
                          1e6;
    // An empty sample list prints a dash instead of a percentile; p is a fraction, so 0.5 is the
    // median and 0.99 the 99th percentile.
    const auto us = [](const std::vector<double>& v, double p) {
        return v.empty() ? std::string("-") : format("%.1f us", percentile(v, p));
    };
    // A ratio of 1.0 would be a download exactly as fast as the bytes and the tick allow; for
    // example 0.634 s paced against a 0.604 s limit gives 1.050, just at the target.
    const auto ratio = [&](const Figures& f) { return median(f.paced) / limitS; };
    const auto ms = [](const std::vector<double>& v) {
        return v.empty() ? std::string("-") : format("%.1f ms", median(v));
    };
    const double pacedS = median(free.paced);
    // cpuWhole is in milliseconds, hence the division by 1e3 before dividing by the paced seconds:
    // 20 ms of CPU over 0.640 s paced is 0.031, that is 3.1 %, met.
    const double cpuShare = median(free.cpuWhole) / 1e3 / pacedS;
    const double floodKb = static_cast<double>(m.floodKb);

    std::printf("QX Booter benchmark: %d flash + %d EEPROM pages = %d commands, %d run(s)\n",
                kFlashPages, kEepromPages, kCommands, m.runs);
    row("", {"qxbooter-cli", "cli, 1 CPU", "bare, 1 CPU", "target"});
    row("turnaround, our side, median",
        {us(free.ours, 0.5), us(oneCpu.ours, 0.5), "-",
         "<= 50 us " + verdict(median(free.ours) <= kTurnaroundTargetUs)});
    row("turnaround, our side, 99th pct", {us(free.ours, 0.99), us(oneCpu.ours, 0.99), "-"});
    row("turnaround, far end, median",
        {us(free.farEnd, 0.5), us(oneCpu.farEnd, 0.5), us(bare.farEnd, 0.5),
         "<= 50 us " + verdict(median(free.farEnd) <= kTurnaroundTargetUs) + " / " +
             verdict(median(oneCpu.farEnd) <= kTurnaroundTargetUs)});
    row("turnaround, far end, 99th pct",
        {us(free.farEnd, 0.99), us(oneCpu.farEnd, 0.99), us(bare.farEnd, 0.99)});
    row("paced, first to last frame",
        {format("%.3f s", pacedS), format("%.3f s", median(oneCpu.paced)),
         format("%.3f s", median(bare.paced)), format("limit %.3f s", limitS)});
    row("paced, ratio to the limit",
        {format("%.3f", ratio(free)), format("%.3f", ratio(oneCpu)), format("%.3f", ratio(bare)),
         "<= 1.05 " + verdict(ratio(free) <= kPacedRatioTarget) + " / " +
             verdict(ratio(oneCpu) <= kPacedRatioTarget)});
    // The target cell turns the 5 % share back into milliseconds of this run's paced time: 0.05 x
    // 0.640 s gives 32.0 ms in the example above.
    row("CPU, whole cli run, unpaced", {ms(free.cpuWhole), ms(oneCpu.cpuWhole), "-",
                                        format("<= %.1f ms ", kCpuShareTarget * pacedS * 1e3) +
                                            verdict(cpuShare <= kCpuShareTarget)});
    row("  as a share of the paced time", {format("%.1f %%", cpuShare * 100)});
    row("CPU, download only, unpaced", {ms(free.cpuDownload), ms(oneCpu.cpuDownload)});
    row("CPU, download only, paced", {ms(free.cpuPacedDownload), ms(oneCpu.cpuPacedDownload)});
    row("peak resident, qxbooter-cli", {format("%.1f MiB", median(free.rssKb) / 1024)});
    // Growth is the flood run's peak less the median normal peak, taken in KiB before dividing:
    // 12.0 MiB normally and 14.5 MiB under the flood is +2.5 MiB, met.
    row("  under a 300 MiB reply without CR",
        {format("%.1f MiB", floodKb / 1024),
         format("%+.1f MiB", (floodKb - median(free.rssKb)) / 1024), "-",
         "<= +4 MiB " + verdict(floodKb - median(free.rssKb) <= kFloodGrowthTargetKb)});
    // The demo row appears only when the demo's memory was measured.
    if (!m.demoRssKb.empty()) {
        row("peak resident, qxbooter-demo", {format("%.1f MiB", median(m.demoRssKb) / 1024)});
    }
    std::printf(
        "Our side: poll() returning with the acknowledge -> write() of the next frame, inside\n"
        "qxbooter-cli. Far end: qxsim about to write the acknowledge -> qxsim having read the\n"
        "next frame. 1 CPU: qxsim and the client pinned to CPU %d. Percentiles pool the runs'\n"
        "%d samples each; the other figures are medians of the runs.\n",
        m.cpu, kCommands);
}

}  // namespace qx::bench
