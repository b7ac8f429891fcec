#pragma once

#include "bench/Overhead.h"

namespace qx::bench {

// --all: four device-timed qxsim instances programmed by one qxbooter-cli against one alone,
// start to exit; and the CPU time and peak memory of the process that programs the four.
void reportProductionLine(const OverheadSetup& setup);

}  // namespace qx::bench
