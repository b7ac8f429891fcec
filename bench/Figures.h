#pragma once

#include <vector>

#include "bench/Download.h"

namespace qx::bench {

// The figures of one kind of download (qxbooter-cli as scheduled, on one CPU, the bare client),
// pooled over the runs. Times in microseconds, CPU in milliseconds, paced in seconds.
struct Figures {
    std::vector<double> farEnd;            // turnarounds on qxsim's clock
    std::vector<double> ours;              // turnarounds inside qxbooter-cli
    std::vector<double> paced;             // first frame to last, paced
    std::vector<double> cpuWhole;          // the whole qxbooter-cli run, unpaced
    std::vector<double> cpuDownload;       // first frame to last, unpaced
    std::vector<double> cpuPacedDownload;  // first frame to last, paced
    std::vector<double> rssKb;             // peak resident memory of qxbooter-cli

    // What an unpaced download shows; every command must have been acknowledged once. Throws
    // Failure.
    void addUnpaced(const Outcome& outcome, Client client);
    void addPaced(const Outcome& outcome, Client client);
};

// The value at fraction p (0 to 1) of the sorted samples, by the nearest rank; 0 for none.
double percentile(std::vector<double> samples, double p);
double median(std::vector<double> samples);

}  // namespace qx::bench
