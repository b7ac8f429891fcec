/*
 * Turns download outcomes into the samples the benchmark reports. Timing lines from qxsim and
 * probe lines from the command-line client are matched by their first word (frame, reply, ack),
 * and their time fields are subtracted. addUnpaced first checks that all kCommands commands were
 * acknowledged and that exactly two more frames followed. It then appends the turnarounds and, for
 * Cli alone, CPU time and peak memory. addPaced records the paced duration. percentile and median
 * summarise any of the sample vectors.
 */
#include "bench/Figures.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "bench/Failure.h"

namespace qx::bench {

namespace {

bool isFrame(const std::vector<std::string>& e) {
    return !e.empty() && e[0] == "frame";
}

bool isAck(const std::vector<std::string>& e) {
    // An acknowledge is a reply line of exactly three words whose second is 41; a reply line with
    // more words is not counted.
    return e.size() == 3 && e[0] == "reply" && e[1] == "41";
}

double number(const std::vector<std::string>& e, std::size_t i) {
    // A missing field reads as 0, and a field that is not a number makes std::stod throw.
    return i < e.size() ? std::stod(e[i]) : 0.0;
}

// Far end: from each acknowledge to the frame that answers it.
std::vector<double> farEndTurnarounds(const Words& timing) {
    std::vector<double> samples;
    for (std::size_t i = 0; i + 1 < timing.size(); ++i) {
        // A sample needs an acknowledge with a frame on the very next line; the sample is the
        // difference of their word 2 fields.
        if (isAck(timing[i]) && isFrame(timing[i + 1])) {
            samples.push_back(number(timing[i + 1], 2) - number(timing[i], 2));
        }
    }
    return samples;
}

int framesOf(const Words& events) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), isFrame));
}

// From the first frame's last byte read to the last frame's arrival, on qxsim's clock.
double pacedSeconds(const Words& timing) {
    const auto first = std::find_if(timing.begin(), timing.end(), isFrame);
    const auto last = std::find_if(timing.rbegin(), timing.rend(), isFrame);
    if (first == timing.end()) {
        throw Failure("no frames in qxsim's timing");
    }
    // Word 3 of the last frame minus word 2 of the first, divided by 1e6 to give seconds: 2500000
    // and 500000 give 2 s. The last frame always exists once a first one does.
    return (number(*last, 3) - number(*first, 2)) / 1e6;
}

// Our side: poll() returning with the acknowledge to the write() of the next frame, for the
// acknowledges after the first frame (the identification's reply is answered by a timer).
std::vector<double> ourTurnarounds(const Words& probe) {
    std::vector<double> samples;
    bool framesStarted = false;
    for (std::size_t i = 0; i + 1 < probe.size(); ++i) {
        framesStarted = framesStarted || isFrame(probe[i]);
        // framesStarted turns true on the first frame line itself, so acks before it, such as the
        // identification's reply, give no sample. Word 1 is the probe's time.
        if (framesStarted && probe[i][0] == "ack" && isFrame(probe[i + 1])) {
            samples.push_back(number(probe[i + 1], 1) - number(probe[i], 1));
        }
    }
    return samples;
}

// The process's CPU time from its first frame to its last, in ms.
double downloadCpuMs(const Words& probe) {
    const auto first = std::find_if(probe.begin(), probe.end(), isFrame);
    const auto last = std::find_if(probe.rbegin(), probe.rend(), isFrame);
    // No frames gives 0 ms rather than a Failure. Word 2 is divided by 1e3 to give ms.
    return first == probe.end() ? 0.0 : (number(*last, 2) - number(*first, 2)) / 1e3;
}

double cpuMs(const rusage& u) {
    // User plus system time: 1 s and 500000 us of user time with 250000 us of system time give
    // 1000 + 750 = 1750 ms.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void append(std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

void checkCount(const std::vector<double>& turnarounds, const char* what) {
    if (static_cast<int>(turnarounds.size()) != kCommands) {
        throw Failure(std::string(what) + ": expected " + std::to_string(kCommands) +
                      " acknowledged commands, saw " + std::to_string(turnarounds.size()));
    }
}

}  // namespace

void Figures::addUnpaced(const Outcome& outcome, Client client) {
    const auto far = farEndTurnarounds(outcome.timing);
    checkCount(far, "far end");
    // The two extra frames are the finish frames, as BareClient::run sends them.
    if (framesOf(outcome.timing) != kCommands + 2) {
        throw Failure("expected " + std::to_string(kCommands) + " commands and 2 finish frames");
    }
    append(farEnd, far);
    // Only Cli has a probe file, and its CPU time and ru_maxrss are recorded for it alone.
    if (client == Client::Cli) {
        const auto own = ourTurnarounds(outcome.probe);
        checkCount(own, "our side");
        append(ours, own);
        cpuWhole.push_back(cpuMs(outcome.usage));
        cpuDownload.push_back(downloadCpuMs(outcome.probe));
        rssKb.push_back(static_cast<double>(outcome.usage.ru_maxrss));
    }
}

void Figures::addPaced(const Outcome& outcome, Client client) {
    paced.push_back(pacedSeconds(outcome.timing));
    if (client == Client::Cli) {
        cpuPacedDownload.push_back(downloadCpuMs(outcome.probe));
    }
}

// Taken by value, so the caller's samples are not reordered. No samples gives 0.
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    // Nearest rank: with five samples and p 0.5, ceil(2.5) = 3 picks the third smallest; with
    // four, ceil(2) = 2 picks the lower middle. The clamp turns p 0 into the smallest sample.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

double median(std::vector<double> samples) {
    return percentile(std::move(samples), 0.5);
}

}  // namespace qx::bench
