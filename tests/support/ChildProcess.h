#pragma once

#include "sim/ChildProcess.h"

namespace qx::test {

// The tests run their programs with sim's child-process runner.
using sim::ChildOptions;
using sim::ChildProcess;

}  // namespace qx::test
