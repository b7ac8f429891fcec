#include "link/SearchPace.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qx {
namespace {

// The windows a search runs, one character each: 'w' a window with more of its pass to come,
// 'L' the last window of its pass; 'm' and 'M' the same with a slot that asks for the middle.
// The owner's timer plays out in simulated time; each tick is written "begin@t", "middle@t" or
// "end@t", with t in ms from the first window's begin.
struct Case {
    const char* name;
    const char* windows;
    std::vector<std::string> ticks;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::string> playOut(const char* windows) {
    SearchPace pace;
    std::vector<std::string> ticks;
    int nowMs = 0;
    const char* window = windows;
    const auto begin = [&] {
        ticks.push_back("begin@" + std::to_string(nowMs));
        const char w = *window;
        return pace.began(w == 'm' || w == 'M');
    };
    int dueMs = begin();
    while (*window != '\0') {
        nowMs += dueMs;
        switch (pace.step()) {
            case PaceStep::Begin:
                dueMs = begin();
                break;
            case PaceStep::Middle:
                ticks.push_back("middle@" + std::to_string(nowMs));
                dueMs = pace.middleDone();
                break;
            case PaceStep::End: {
                ticks.push_back("end@" + std::to_string(nowMs));
                const char w = *window++;
                dueMs = pace.ended(w == 'L' || w == 'M');
                if (dueMs == 0 && *window != '\0') {
                    dueMs = begin();  // the pass goes on in the same tick
                }
                break;
            }
        }
    }
    return ticks;
}

class PaceCases : public ::testing::TestWithParam<Case> {};

TEST_P(PaceCases, TicksFallWhereThePaceSays) {
    EXPECT_EQ(playOut(GetParam().windows), GetParam().ticks);
}

const Case kCases[] = {
    // One port: probed every other tick, 2.5 times a second, as the desktop program does.
    {"OnePortRestsATickAfterEachPass",
     "LLL",
     {"begin@0", "end@200", "begin@400", "end@600", "begin@800", "end@1000"}},
    // Ports in turn: the next port's window begins on the tick that ends the last one.
    {"PortsInTurnThenARest",
     "wwLwwL",
     {"begin@0", "end@200", "begin@200", "end@400", "begin@400", "end@600", "begin@800", "end@1000",
      "begin@1000", "end@1200", "begin@1200", "end@1400"}},
    // Only a window that asks for its middle wakes there; its end stays where it was.
    {"MiddleOnlyWhereAsked",
     "LML",
     {"begin@0", "end@200", "begin@400", "middle@500", "end@600", "begin@800", "end@1000"}},
    {"MiddleInTurn", "mL", {"begin@0", "middle@100", "end@200", "begin@200", "end@400"}},
};

INSTANTIATE_TEST_SUITE_P(Table, PaceCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
