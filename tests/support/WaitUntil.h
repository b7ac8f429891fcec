#pragma once

#include <functional>

namespace qx::test {

// Runs the Qt event loop until done() holds; false if deadlineMs passed first. The deadline
// only keeps a broken test from hanging: pass a predicate on state, never wait for time.
bool waitUntil(const std::function<bool()>& done, int deadlineMs = 5000);

// Runs the event loop until what is already queued (posted calls, zero timers, ready
// descriptors) has been handled.
void processPendingEvents();

}  // namespace qx::test
