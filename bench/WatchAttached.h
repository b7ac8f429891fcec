#pragma once

#include "bench/Overhead.h"

namespace qx::bench {

// --watch once its units are programmed and left attached: four qxsim and four empty slots
// given to one qxbooter-cli --watch; after the four downloads, its CPU share over 10 s and the
// probes a second each unit answered. Each unit is checked: the images in its memories, one
// download only. Throws Failure.
void reportWatchAttached(const OverheadSetup& setup);

}  // namespace qx::bench
