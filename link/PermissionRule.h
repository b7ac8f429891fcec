#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qx {

// When a port refused for want of permission is worth saying, for both programs. The system's
// ports are probed quietly (a busy or missing one is skipped without a word), but a whole pass
// over them that could open none, some refused for permission, will never find the instrument
// until the user does something: that is said, once. A port the user named is different: one
// refused is said after the pass it was refused in, whatever the others did.
class PermissionRule {
  public:
    explicit PermissionRule(bool namedPorts) : named_(namedPorts) {}

    void passStarted(std::size_t ports);
    void opened();
    void failed();  // for another reason
    void denied(const std::string& port, const std::string& reason);
    // At the end of a pass: the ports to name now (at most once in a run), or none.
    std::vector<std::string> passEnded();
    // The system's words for the first refusal of the pass that was told.
    const std::string& reason() const { return reason_; }

  private:
    bool named_;
    bool told_ = false;
    std::size_t ports_ = 0;
    std::size_t tried_ = 0;
    std::size_t opened_ = 0;
    std::vector<std::string> denied_;
    std::string reason_;
};

}  // namespace qx
