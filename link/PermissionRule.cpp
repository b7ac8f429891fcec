#include "link/PermissionRule.h"

#include <algorithm>

namespace qx {

void PermissionRule::passStarted(std::size_t ports) {
    ports_ = ports;
    tried_ = 0;
    opened_ = 0;
    denied_.clear();
}

void PermissionRule::opened() {
    ++tried_;
    ++opened_;
}

void PermissionRule::failed() {
    ++tried_;
}

void PermissionRule::denied(const std::string& port, const std::string& reason) {
    ++tried_;
    if (std::find(denied_.begin(), denied_.end(), port) != denied_.end()) {
        return;
    }
    if (denied_.empty()) {
        reason_ = reason;
    }
    denied_.push_back(port);
}

std::vector<std::string> PermissionRule::passEnded() {
    if (told_ || denied_.empty()) {
        return {};
    }
    // The system's list: only a whole pass that opened nothing.
    if (!named_ && (opened_ > 0 || tried_ < ports_)) {
        return {};
    }
    told_ = true;
    return denied_;
}

}  // namespace qx
