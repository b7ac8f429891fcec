#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qx {

// When a port kept from us (no permission, another program holds it, a stale lock file) is worth
// saying, for both programs. The system's ports are probed quietly (a busy or missing one is
// skipped without a word), but a whole pass over them that could open none, some kept from us,
// will never find the instrument until the user does something: that is said, once. A port the
// user named is different: one refused is said after the pass it was refused in, whatever the
// others did.
class PermissionRule {
  public:
    explicit PermissionRule(bool namedPorts) : named_(namedPorts) {}

    void passStarted(std::size_t ports);
    void opened();
    void failed();  // for another reason
    // forPermission: the device refused us itself, which the user's groups may mend.
    void denied(const std::string& port, const std::string& reason, bool forPermission = true);
    // At the end of a pass: the ports to name now (at most once in a run), or none.
    std::vector<std::string> passEnded();
    // The system's words for the first refusal of the pass that was told.
    const std::string& reason() const { return reason_; }
    // Whether that refusal was for want of permission: only then is the group the advice.
    bool forPermission() const { return forPermission_; }

  private:
    bool named_;
    bool told_ = false;
    std::size_t ports_ = 0;
    std::size_t tried_ = 0;
    std::size_t opened_ = 0;
    std::vector<std::string> denied_;
    std::string reason_;
    bool forPermission_ = false;
};

// Ports that cannot run the line's speed, for both programs: each is said once, then left out of
// the passes for as long as it is listed. One that leaves the list is forgotten, so a device
// plugged in later under its name is tried afresh.
class SkippedPorts {
  public:
    // True the first time: the caller says it then.
    bool skip(const std::string& port);
    // The ports of a pass less those skipped.
    std::vector<std::string> usable(const std::vector<std::string>& listed);

  private:
    std::vector<std::string> skipped_;
};

}  // namespace qx
