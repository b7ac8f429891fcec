#include "tests/support/SimulatedInstrument.h"

namespace qx::test {

SimulatedInstrument::SimulatedInstrument(sim::Faults faults) : model_(faults) {
    setResponder([this](ByteView received) { return model_.receive(received); });
}

}  // namespace qx::test
