/*
 * Passes each batch the far end reads to the instrument model and, once the model has written
 * changeAfter_ flash pages, routes its replies through the one-shot change before they are sent.
 */
#include "tests/support/SimulatedInstrument.h"

#include <QTimer>

namespace qx::test {

SimulatedInstrument::SimulatedInstrument(sim::Faults faults) : model_(faults) {
    setResponder([this](ByteView received) {
        std::vector<Bytes> replies = model_.receive(received);
        if (change_ && model_.flashPagesWritten() >= changeAfter_) {
            const Change change = std::move(change_);
            // A moved-from std::function is not guaranteed to be empty; clearing it makes the
            // change run only once.
            change_ = nullptr;
            return change(std::move(replies));
        }
        return replies;
    });
}

void SimulatedInstrument::afterFlashPages(int pages, Change change) {
    changeAfter_ = pages;
    change_ = std::move(change);
}

void SimulatedInstrument::hangUpAfterFlashPages(int pages) {
    afterFlashPages(pages, [this](std::vector<Bytes>) {
        // Not from inside the read notification that called us: the next turn of the loop.
        QTimer::singleShot(0, [this] { hangUp(); });
        // Returning no replies means that page is never acknowledged.
        return std::vector<Bytes>{};
    });
}

}  // namespace qx::test
