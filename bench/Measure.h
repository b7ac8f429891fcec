#pragma once

#include <filesystem>
#include <vector>

#include "bench/Download.h"
#include "bench/Figures.h"

namespace qx::bench {

struct Measurements {
    int runs = 0;
    int cpu = 0;                    // where the one-CPU kinds ran
    Figures free;                   // qxbooter-cli and qxsim as the scheduler places them
    Figures oneCpu;                 // both on one CPU
    Figures bare;                   // the bare client and qxsim on one CPU
    Figures bareFree;               // the bare client as the scheduler places it (paced only)
    std::vector<double> demoRssKb;  // the desktop program's peak, when it is built
    long floodKb = 0;               // qxbooter-cli's peak under a reply that never ends
};

// Every kind of download `runs` times, interleaved, then the flood; the images are in dir.
// Throws Failure.
Measurements measure(const Paths& paths, const std::filesystem::path& dir, const Images& images,
                     int runs);

}  // namespace qx::bench
