#include "download/RedrawPace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx {
namespace {

enum class Kind { Change, Last, Drawn, Reset };

struct Step {
    Kind kind;
    std::int64_t ms;
    bool draws;  // for a change: drawn at once
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    bool owedAtEnd;
};

TEST(RedrawPace, DrawsATenthOfASecondApartAndNeverLeavesTheLastStateOwed) {
    const Case cases[] = {
        {"pages a few milliseconds apart",
         {{Kind::Change, 0, true},
          {Kind::Change, 3, false},
          {Kind::Change, 99, false},
          {Kind::Change, 100, true},
          {Kind::Change, 150, false},
          {Kind::Change, 230, true}},
         false},
        {"the interval counts from the drawing, not from the changes in between",
         {{Kind::Change, 0, true},
          {Kind::Change, 90, false},
          {Kind::Change, 180, true},
          {Kind::Change, 279, false}},
         true},
        {"the last state comes early: drawn all the same",
         {{Kind::Change, 0, true}, {Kind::Change, 5, false}, {Kind::Last, 6, true}},
         false},
        {"a stall: the change after it is drawn at once",
         {{Kind::Change, 0, true}, {Kind::Change, 40, false}, {Kind::Change, 9000, true}},
         false},
        {"a clock that went back does not hold drawing up until it catches up",
         {{Kind::Change, 5000, true}, {Kind::Change, 20, true}, {Kind::Change, 60, false}},
         true},
        {"a drawing of the view's own (a line printed above) restarts the interval",
         {{Kind::Change, 0, true},
          {Kind::Change, 50, false},
          {Kind::Drawn, 80, false},
          {Kind::Change, 120, false},
          {Kind::Change, 180, true}},
         false},
        {"what a drawing of the view's own showed is owed no more",
         {{Kind::Change, 0, true}, {Kind::Change, 50, false}, {Kind::Drawn, 60, false}},
         false},
        {"a new bar draws its first state at once",
         {{Kind::Change, 0, true},
          {Kind::Change, 10, false},
          {Kind::Reset, 20, false},
          {Kind::Change, 30, true}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedrawPace pace;
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Kind::Change:
                case Kind::Last:
                    EXPECT_EQ(pace.changed(step.ms, step.kind == Kind::Last), step.draws)
                        << "at " << step.ms << " ms";
                    break;
                case Kind::Drawn:
                    pace.drawn(step.ms);
                    break;
                case Kind::Reset:
                    pace.reset();
                    break;
            }
        }
        EXPECT_EQ(pace.owed(), c.owedAtEnd);
    }
}

// A fast download: a change every millisecond for five seconds is drawn ten times a second.
TEST(RedrawPace, AChangeEveryMillisecondIsDrawnTenTimesASecond) {
    RedrawPace pace;
    int drawn = 0;
    for (std::int64_t ms = 0; ms < 5000; ++ms) {
        drawn += pace.changed(ms) ? 1 : 0;
    }
    EXPECT_EQ(drawn, 50);
}

}  // namespace
}  // namespace qx
