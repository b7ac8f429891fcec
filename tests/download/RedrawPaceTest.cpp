/*
 * Tests RedrawPace, which tells for each change of a shown state whether to draw it now.
 * changed(ms, last) gives that answer, drawn(start, end) reports any drawing, asked for or done by
 * the view on its own, and owed() tells whether a change is still undrawn. The cases are timelines
 * in milliseconds; the second test drives a steady stream of changes.
 */
#include "download/RedrawPace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx {
namespace {

enum class Kind { Change, Last, Drawn };

struct Step {
    Kind kind;
    std::int64_t ms;
    bool draws = false;       // a change: drawn at once
    std::int64_t tookMs = 0;  // the drawing, when there is one
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    // True when the last steps left a change undrawn.
    bool owedAtEnd;
};

TEST(RedrawPace, DrawsATenthOfASecondApartAndNeverLeavesTheLastStateOwed) {
    // The next drawing comes 100 ms after the previous one ends, e.g. at 105 after a 0 to 5 ms
    // drawing. A 50 ms drawing at 0 holds the next one back until 500. A clock earlier than the
    // last drawing does not hold drawing back.
    const Case cases[] = {
        {"pages a few milliseconds apart",
         {{Kind::Change, 0, true},
          {Kind::Change, 3, false},
          {Kind::Change, 99, false},
          {Kind::Change, 100, true},
          {Kind::Change, 150, false},
          {Kind::Change, 230, true}},
         false},
        {"the pause counts from the drawing, not from the changes in between",
         {{Kind::Change, 0, true},
          {Kind::Change, 90, false},
          {Kind::Change, 180, true},
          {Kind::Change, 279, false}},
         true},
        {"the pause counts from the drawing's end",
         {{Kind::Change, 0, true, 5}, {Kind::Change, 104, false}, {Kind::Change, 105, true}},
         false},
        {"a slow terminal: drawing takes a tenth of the time at most",
         {{Kind::Change, 0, true, 50},
          {Kind::Change, 200, false},
          {Kind::Change, 499, false},
          {Kind::Change, 500, true},
          {Kind::Change, 600, true}},
         false},
        {"the last state comes early: drawn all the same",
         {{Kind::Change, 0, true}, {Kind::Change, 5, false}, {Kind::Last, 6, true}},
         false},
        {"a stall: the change after it is drawn at once",
         {{Kind::Change, 0, true}, {Kind::Change, 40, false}, {Kind::Change, 9000, true}},
         false},
        {"a clock that went back does not hold drawing up until it catches up",
         {{Kind::Change, 5000, true}, {Kind::Change, 20, true}, {Kind::Change, 60, false}},
         true},
        {"a drawing of the view's own (a line printed above) restarts the pause",
         {{Kind::Change, 0, true},
          {Kind::Change, 50, false},
          {Kind::Drawn, 80},
          {Kind::Change, 120, false},
          {Kind::Change, 180, true}},
         false},
        {"what a drawing of the view's own showed is owed no more",
         {{Kind::Change, 0, true}, {Kind::Change, 50, false}, {Kind::Drawn, 60}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedrawPace pace;
        for (const Step& step : c.steps) {
            if (step.kind == Kind::Drawn) {
                // A drawing by the view itself, reported without asking changed; it restarts the
                // pause and clears what is owed.
                pace.drawn(step.ms, step.ms + step.tookMs);
                continue;
            }
            const bool draws = pace.changed(step.ms, step.kind == Kind::Last);
            EXPECT_EQ(draws, step.draws) << "at " << step.ms << " ms";
            if (draws) {
                // Reported with its length, since the pause runs from its end.
                pace.drawn(step.ms, step.ms + step.tookMs);
            }
        }
        EXPECT_EQ(pace.owed(), c.owedAtEnd);
    }
}

// A fast download, a change every millisecond for five seconds: ten drawings a second on a
// terminal that draws at once, and a tenth of the time drawing on one that takes its time.
TEST(RedrawPace, AChangeEveryMillisecondIsDrawnTenTimesASecondAndNeverMostOfTheTime) {
    for (const std::int64_t took : {0, 30, 400}) {
        SCOPED_TRACE(std::to_string(took) + " ms a drawing");
        RedrawPace pace;
        int drawings = 0;
        std::int64_t drawing = 0;
        // The clock advances past each drawing's length, as if drawing blocked the loop.
        for (std::int64_t ms = 0; ms < 5000;) {
            if (pace.changed(ms)) {
                pace.drawn(ms, ms + took);
                ++drawings;
                drawing += took;
                ms += took;
            }
            ++ms;
        }
        EXPECT_LE(drawings, 50);
        // Each cycle lasts at most ten times the longer of took and 10 ms, plus one: 101 ms when
        // drawing is free.
        EXPECT_GE(drawings, 5000 / (10 * std::max<std::int64_t>(took, 10) + 1));
        // Total drawing time stays within one kDrawingShare-th of the run, plus one drawing's
        // length.
        EXPECT_LE(drawing * RedrawPace::kDrawingShare, 5000 + took * RedrawPace::kDrawingShare);
    }
}

}  // namespace
}  // namespace qx
