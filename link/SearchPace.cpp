/*
 * Records the timer's next step and returns its interval; a 200 ms window is split 100 + 100 when
 * a middle is wanted.
 */
#include "link/SearchPace.h"

namespace qx {

int SearchPace::began(bool wantsMiddle) {
    next_ = wantsMiddle ? PaceStep::Middle : PaceStep::End;
    return wantsMiddle ? kWindowMs / 2 : kWindowMs;
}

int SearchPace::middleDone() {
    next_ = PaceStep::End;
    return kWindowMs - kWindowMs / 2;
}

int SearchPace::ended(bool passOver) {
    next_ = PaceStep::Begin;
    return passOver ? kWindowMs : 0;
}

}  // namespace qx
