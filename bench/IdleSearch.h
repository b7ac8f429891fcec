#pragma once

#include <filesystem>
#include <string>

namespace qx::bench {

// The programs an idle search runs, and a folder holding QX.hex and QX.eep.
struct IdleSetup {
    std::string desktop;  // qxbooter; empty when it was not built
    std::string cli;
    std::string bareProber;  // qxbareprober
    std::filesystem::path dir;
    int runs = 3;  // rounds; each figure is the median of them
};

// Each program left searching with no instrument, in each of its modes (the system's list,
// --port, --watch with empty slots), and in the same round the bare prober on the same ports at
// the rate the program probed them: the program's CPU share and its ratio to the bare prober's,
// probes, wake-ups and system calls a second, against the targets.
void reportIdleSearch(const IdleSetup& setup);

}  // namespace qx::bench
