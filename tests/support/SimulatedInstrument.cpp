#include "tests/support/SimulatedInstrument.h"

#include <QTimer>

namespace qx::test {

SimulatedInstrument::SimulatedInstrument(sim::Faults faults) : model_(faults) {
    setResponder([this](ByteView received) {
        std::vector<Bytes> replies = model_.receive(received);
        if (hangUpAfter_ > 0 && model_.flashPagesWritten() >= hangUpAfter_) {
            hangUpAfter_ = 0;
            // Not from inside the read notification that called us: the next turn of the loop.
            QTimer::singleShot(0, [this] { hangUp(); });
            return std::vector<Bytes>{};
        }
        return replies;
    });
}

}  // namespace qx::test
