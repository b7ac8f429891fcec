#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

#include "sim/PtyPair.h"

namespace qx::test {

// The tests play their devices on sim's pty pair.
using sim::PtyPair;

// A device path that does not exist, different on every call and in every process: Qt
// SerialPort takes a lock file named after the device before it opens it, so tests running
// side by side must not share one.
inline std::string missingDevicePath() {
    static std::atomic<int> counter{0};
    return "/dev/qx-missing-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace qx::test
