#pragma once

#include <cstdint>

namespace qx {

// When progress drawn in place (a bar, a percentage) is redrawn: at a human pace, not at every
// page. A terminal that draws synchronously (a Windows console) would otherwise set the pace
// of the download itself. Fed the time of each change; it reads no clock.
//
// A change is drawn at once when it is the first, a new status, or the last (100 %), and when
// kIntervalMs have passed since the last drawing; any other is owed, and is drawn with the
// next change that is due or when the view ends or redraws for a reason of its own (drawn()).
// A clock that went back draws at once rather than wait for it to catch up.
class RedrawPace {
  public:
    static constexpr std::int64_t kIntervalMs = 100;  // ten times a second at most

    // A new state at nowMs: whether to draw it now. last: nothing comes after it (100 %, or a
    // new status), so it is never left owed.
    bool changed(std::int64_t nowMs, bool last = false);
    // Drawn at nowMs for a reason of the view's own: nothing is owed any more.
    void drawn(std::int64_t nowMs);
    // A state was not drawn when it came.
    bool owed() const { return owed_; }
    // Forgets every drawing: the next change is drawn at once (a new bar).
    void reset();

  private:
    bool drawnOnce_ = false;
    std::int64_t lastMs_ = 0;
    bool owed_ = false;
};

}  // namespace qx
