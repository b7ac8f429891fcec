#pragma once

#include <filesystem>
#include <string>

namespace qx::bench {

// What the overhead runs need from the benchmark: the programs, the scratch folder that holds
// QX.hex and QX.eep, and what the instrument must hold after a download.
struct OverheadSetup {
    std::string qxsim;
    std::string cli;
    std::filesystem::path dir;
    std::string flash;   // the instrument's flash after the download
    std::string eeprom;  // and its EEPROM (with the marker word)
    int runs = 3;
};

// The paced downloads (at the wire rate, instant memory writes) of the main table: medians of
// qxsim's first-to-last-frame time, in seconds.
struct PacedMedians {
    double cli = 0;
    double cliOneCpu = 0;
    double bare = 0;
    double bareOneCpu = 0;
};

// Compares the paced command line with the bare client under the same scheduling, then runs
// qxbooter-cli start to exit against an instant and a device-timed qxsim and prints the time
// the run takes beyond the download's own (first frame to last, on qxsim's clock).
void reportOverhead(const OverheadSetup& setup, const PacedMedians& paced);

}  // namespace qx::bench
