#pragma once

#include <cstdint>

namespace qx {

// When progress drawn in place (a bar, a percentage) is redrawn: at a human pace, not at every
// page. A terminal that draws synchronously and slowly (a Windows console) would otherwise set
// the pace of the download itself. Fed the times of changes and drawings; it reads no clock.
//
// A change is drawn at once when it is the first or the last (nothing comes after it), and
// otherwise once the pause after the last drawing has passed: kIntervalMs at least, and long
// enough for drawing to take at most a tenth of the time, however slow the terminal (a drawing
// that took 30 ms is followed by 270). Any other change is owed: drawn with the next change that
// is due, or when the view ends or draws for a reason of its own. A clock that went back draws
// at once rather than wait for it to catch up.
class RedrawPace {
  public:
    static constexpr std::int64_t kIntervalMs = 100;   // ten times a second at most
    static constexpr std::int64_t kDrawingShare = 10;  // of the time, at most one part drawing

    // A new state at nowMs: whether to draw it now (then say drawn()); else it is owed.
    bool changed(std::int64_t nowMs, bool last = false);
    // A drawing, paced or of the view's own, from startMs to endMs: nothing is owed any more.
    void drawn(std::int64_t startMs, std::int64_t endMs);
    // A state was not drawn when it came.
    bool owed() const { return owed_; }

  private:
    bool drawnOnce_ = false;
    std::int64_t endMs_ = 0;  // of the last drawing
    std::int64_t dueMs_ = 0;  // when the next may start
    bool owed_ = false;
};

}  // namespace qx
