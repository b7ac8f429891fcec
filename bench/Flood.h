#pragma once

#include <cstdint>
#include <filesystem>

#include "bench/Download.h"

namespace qx::bench {

// Peak resident memory (KiB) of qxbooter-cli while a device floods it: the device identifies
// itself, then answers the first frame with `bytes` bytes of 'A' and never a CR, one reply line
// that never ends, and hangs up. The page is restarted every 200 ms meanwhile; the run ends
// when the line goes away. Throws Failure.
long floodPeakKb(const Paths& paths, const std::filesystem::path& dir, std::uint64_t bytes);

}  // namespace qx::bench
