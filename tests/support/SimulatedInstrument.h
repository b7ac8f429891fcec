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

    // Goes away (hangs up) once it has written this many flash pages, before it acknowledges
    // the last of them: a loss at a known point, however late the test looks.
    void hangUpAfterFlashPages(int pages) { hangUpAfter_ = pages; }

  private:
    sim::Instrument model_;
    int hangUpAfter_ = 0;
};

}  // namespace qx::test
