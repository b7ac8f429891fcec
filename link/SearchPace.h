#pragma once

#include <cstdint>

#include "link/SlotMachine.h"

namespace qx {

// What the owner's one timer does on its next tick.
enum class PaceStep : std::uint8_t {
    Begin,   // begins a window: the next ports of the pass, or a new pass when the last is over
    Middle,  // half a window in: a slot whose open failed at the start tries once more
    End,     // the window is over: what was not answered by now goes unanswered
};

// The search's pace, the same in every search: a pass gives each of its windows kWindowMs (the
// single run probes its ports in turn, a window each; the production line probes all of them in
// one), then rests for a tick that probes nothing before the next pass, as the desktop program's
// pass over its ports does. One timer drives it and wakes once a window, twice only in a window
// where a slot asked for its middle. Time is what the owner tells: it starts the timer with the
// interval each call returns, and calls step() on its tick.
class SearchPace {
  public:
    // A window has begun; `wantsMiddle` when a slot in it asks to be woken at its middle.
    // Returns the time to the next tick.
    int began(bool wantsMiddle);
    // The tick has come: what it does. After Middle and End, call middleDone() or ended().
    PaceStep step() const { return next_; }
    int middleDone();  // the middle was handled; returns the time to the window's end
    // The window has ended. `passOver` when it was the last of its pass. Returns the time to the
    // next window's begin: none when the pass goes on, a tick of rest after the pass.
    int ended(bool passOver);

  private:
    PaceStep next_ = PaceStep::Begin;
};

}  // namespace qx
