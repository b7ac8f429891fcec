/*
 * Counts one pass's outcomes, opened, failed or refused, and at the pass's end decides whether to
 * name the refused ports. For the system's ports this happens only after a full pass that opened
 * nothing. The told_ flag stops any second report in a run. SkippedPorts keeps its own list and
 * prunes it against each pass's port list.
 */
#include "link/PermissionRule.h"

#include <algorithm>
#include <iterator>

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

void PermissionRule::denied(const std::string& port, const std::string& reason,
                            bool forPermission) {
    ++tried_;
    // A port refused twice in one pass still counts as tried but is recorded only once.
    if (std::find(denied_.begin(), denied_.end(), port) != denied_.end()) {
        return;
    }
    // Only the first refusal's reason and kind are kept.
    if (denied_.empty()) {
        reason_ = reason;
        forPermission_ = forPermission;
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

bool SkippedPorts::skip(const std::string& port) {
    if (std::find(skipped_.begin(), skipped_.end(), port) != skipped_.end()) {
        return false;
    }
    skipped_.push_back(port);
    return true;
}

std::vector<std::string> SkippedPorts::usable(const std::vector<std::string>& listed) {
    // Forgetting ports no longer listed lets one that returns under the same name be tried again.
    std::erase_if(skipped_, [&](const std::string& port) {
        return std::find(listed.begin(), listed.end(), port) == listed.end();
    });
    std::vector<std::string> ports;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(ports), [&](const auto& port) {
        return std::find(skipped_.begin(), skipped_.end(), port) == skipped_.end();
    });
    return ports;
}

}  // namespace qx
