#pragma once

#include "sim/Instrument.h"
#include "tests/support/FarEnd.h"

namespace qx::test {

// The simulated instrument on a pty: answers 'N' with "IWRX\r", enters its boot loader on
// 'Z' and then takes a download. model() gives its memories, counters and violations.
class SimulatedInstrument : public FarEnd {
  public:
    explicit SimulatedInstrument(sim::Faults faults = {});

    sim::Instrument& model() { return model_; }

  private:
    sim::Instrument model_;
};

}  // namespace qx::test
