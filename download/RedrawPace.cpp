#include "download/RedrawPace.h"

namespace qx {

bool RedrawPace::changed(std::int64_t nowMs, bool last) {
    if (last || !drawnOnce_ || nowMs < lastMs_ || nowMs - lastMs_ >= kIntervalMs) {
        drawn(nowMs);
        return true;
    }
    owed_ = true;
    return false;
}

void RedrawPace::drawn(std::int64_t nowMs) {
    drawnOnce_ = true;
    lastMs_ = nowMs;
    owed_ = false;
}

void RedrawPace::reset() {
    drawnOnce_ = false;
    owed_ = false;
}

}  // namespace qx
