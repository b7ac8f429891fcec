#pragma once

#include <filesystem>
#include <string>

namespace qx::bench {

// The programs an idle search runs, and a folder holding QX.hex and QX.eep.
struct IdleSetup {
    std::string desktop;  // qxbooter; empty when it was not built
    std::string cli;
    std::filesystem::path dir;
};

// Each program left searching the system's ports with no instrument there, one after the
// other: its CPU share and system calls per second over 20 s, after it has settled.
void reportIdleSearch(const IdleSetup& setup);

}  // namespace qx::bench
