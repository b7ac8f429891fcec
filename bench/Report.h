#pragma once

#include "bench/Measure.h"

namespace qx::bench {

// The table of the figures against their targets, on standard output.
void printReport(const Measurements& m);

}  // namespace qx::bench
