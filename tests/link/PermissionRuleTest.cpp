#include "link/PermissionRule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

// Each pass a string, one character a port: o opened, d denied (no permission), l kept from us by
// a lock file, f failed otherwise, and a port not tried at all is left out (the pass ended
// early). The ports are "p0", "p1", ...
struct Case {
    const char* name;
    bool named;
    std::vector<const char*> passes;
    std::size_t ports;                // listed in each pass
    int toldAfter;                    // the pass after which it is said, -1 never
    std::vector<std::string> denied;  // what it names then
    bool forPermission = true;        // the first of them was refused for want of permission
};

constexpr const char* kLocked = "in use by PID 7 (minicom)";

TEST(PermissionRule, SaysOnceWhatTheUserCanMend) {
    const Case cases[] = {
        {"the system's list, nothing opened", false, {"df", "dd"}, 2, 0, {"p0"}},
        {"the system's list, one opened", false, {"do", "od"}, 2, -1, {}},
        {"the system's list, a pass cut short", false, {"d", "dd"}, 2, 1, {"p0", "p1"}},
        {"the system's list, busy or missing only", false, {"ff", "ff"}, 2, -1, {}},
        {"named ports, the others opened", true, {"od"}, 2, 0, {"p1"}},
        {"named ports, said once only", true, {"fo", "do", "do"}, 2, 1, {"p0"}},
        {"the system's list, a lock first", false, {"ld"}, 2, 0, {"p0", "p1"}, false},
        {"named ports, a lock", true, {"ol"}, 2, 0, {"p1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionRule rule(c.named);
        int told = -1;
        for (std::size_t pass = 0; pass < c.passes.size(); ++pass) {
            rule.passStarted(c.ports);
            const std::string outcomes = c.passes[pass];
            for (std::size_t port = 0; port < outcomes.size(); ++port) {
                std::string name = "p";  // not "p" + ...: GCC 12 at -O3 warns of an overlap
                name += std::to_string(port);
                if (outcomes[port] == 'o') {
                    rule.opened();
                } else if (outcomes[port] == 'd') {
                    rule.denied(name, "Permission denied");
                } else if (outcomes[port] == 'l') {
                    rule.denied(name, kLocked, false);
                } else {
                    rule.failed();
                }
            }
            const std::vector<std::string> denied = rule.passEnded();
            if (!denied.empty()) {
                EXPECT_EQ(told, -1) << "said twice";
                told = static_cast<int>(pass);
                EXPECT_EQ(denied, c.denied);
                EXPECT_EQ(rule.reason(), c.forPermission ? "Permission denied" : kLocked);
                EXPECT_EQ(rule.forPermission(), c.forPermission);
            }
        }
        EXPECT_EQ(told, c.toldAfter);
    }
}

TEST(SkippedPorts, SaysEachOnceAndTriesItAgainOnceItHasLeftTheList) {
    using Names = std::vector<std::string>;
    SkippedPorts skipped;
    EXPECT_EQ(skipped.usable({"ttyS0", "ttyUSB0"}), (Names{"ttyS0", "ttyUSB0"}));
    EXPECT_TRUE(skipped.skip("ttyS0"));
    EXPECT_FALSE(skipped.skip("ttyS0"));  // said already
    EXPECT_EQ(skipped.usable({"ttyS0", "ttyUSB0"}), (Names{"ttyUSB0"}));
    EXPECT_EQ(skipped.usable({"ttyUSB0"}), (Names{"ttyUSB0"}));  // unplugged: forgotten
    EXPECT_EQ(skipped.usable({"ttyS0", "ttyUSB0"}), (Names{"ttyS0", "ttyUSB0"}));
    EXPECT_TRUE(skipped.skip("ttyS0"));  // what came back may be another device: said again
}

}  // namespace
}  // namespace qx
