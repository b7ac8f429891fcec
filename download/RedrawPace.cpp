/*
 * Decides redraws only from times fed in: changed() draws at once or marks the change owed, and
 * drawn() sets when the next may start from how long drawing took.
 */
#include "download/RedrawPace.h"

#include <algorithm>

namespace qx {

bool RedrawPace::changed(std::int64_t nowMs, bool last) {
    if (last || !drawnOnce_ || nowMs < endMs_ || nowMs >= dueMs_) {
        return true;
    }
    owed_ = true;
    return false;
}

void RedrawPace::drawn(std::int64_t startMs, std::int64_t endMs) {
    const std::int64_t took = std::max<std::int64_t>(0, endMs - startMs);
    drawnOnce_ = true;
    endMs_ = endMs;
    dueMs_ = endMs + std::max(kIntervalMs, (kDrawingShare - 1) * took);
    owed_ = false;
}

}  // namespace qx
