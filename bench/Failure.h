#pragma once

#include <stdexcept>

namespace qx::bench {

// A download that did not go as it must; the benchmark stops with what() and exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace qx::bench
