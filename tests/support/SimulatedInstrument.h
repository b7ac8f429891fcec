#pragma once

#include <functional>
#include <vector>

#include "sim/Instrument.h"
#include "tests/support/FarEnd.h"

namespace qx::test {

// The simulated instrument on a pty: answers 'N' with "IWRX\r", enters its boot loader on
// 'Z' and then takes a download. model() gives its memories, counters and violations.
class SimulatedInstrument : public FarEnd {
  public:
    explicit SimulatedInstrument(sim::Faults faults = {});

    sim::Instrument& model() { return model_; }

    // Once, as soon as it has written this many flash pages: `change` gets the replies to
    // the bytes that completed that page and returns what to send instead. It runs inside the
    // instrument, so it acts at a known point of the download, however late a test looks.
    using Change = std::function<std::vector<Bytes>(std::vector<Bytes> replies)>;
    void afterFlashPages(int pages, Change change);
    // The instrument goes away there, before it acknowledges that page.
    void hangUpAfterFlashPages(int pages);

  private:
    sim::Instrument model_;
    int changeAfter_ = 0;
    Change change_;
};

}  // namespace qx::test
