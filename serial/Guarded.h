#pragma once

#include <exception>
#include <utility>

#include "serial/ErrorReporter.h"

namespace qx {

// Runs code that Qt calls back (a slot, a timer, the receive notification). An exception it
// throws is handed to the error reporter and goes no further: exceptions must not cross the
// event loop, and the program carries on with the next event.
template <typename Handler>
void guarded(Handler&& handler) noexcept {
    try {
        std::forward<Handler>(handler)();
    } catch (const std::exception& e) {
        reportError(e.what());
    } catch (...) {
        reportError("Unexpected error");
    }
}

}  // namespace qx
