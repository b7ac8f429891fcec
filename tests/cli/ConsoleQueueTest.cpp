/*
 * Checks how ConsoleQueue merges console output between takes. Each case drives a fresh queue with
 * a list of steps: lines, drawings of the bar region or the rows region, and takes. Lines must
 * come out whole and in order. A run of drawings of one region with nothing else between them
 * comes out as one drawing. A drawing already taken is never replaced, so a later drawing is
 * emitted in full after it.
 */
#include "cli/ConsoleQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qx::cli {
namespace {

// Line, Bar and Rows add to the queue; Take compares what the queue returns with the step's text.
// kBar and kRows are two different region ids, so a drawing of one never replaces a drawing of the
// other.
enum class Op { Line, Bar, Rows, Take };
constexpr int kBar = 0;
constexpr int kRows = 1;

struct Step {
    Step(Op o, std::string t, std::string r = {})
        : op(o), text(std::move(t)), rewind(std::move(r)) {}
    Op op;
    std::string text;    // a line or a drawing's body; for Take, what must come out
    // When drawings of a region merge, the first one's rewind is kept with the last one's body:
    // rewinds "\x1b[1A" then "\x1b[2A" come out as "\x1b[1A" followed by the second body.
    std::string rewind;  // a drawing's
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

TEST(ConsoleQueue, TheLatestDrawingWinsAndNoLineIsDroppedOrMoved) {
    const Case cases[] = {
        {"lines only: all of them, in order",
         {{Op::Line, "Found the instrument on COM5\n"},
          {Op::Line, "Version 3.0 Programmed\n"},
          {Op::Take, "Found the instrument on COM5\nVersion 3.0 Programmed\n"},
          {Op::Take, ""}}},
        {"bar drawings in a row: the last one only",
         {{Op::Bar, "\rFlash 10%"},
          {Op::Bar, "\rFlash 20%"},
          {Op::Bar, "\rFlash 30%"},
          {Op::Take, "\rFlash 30%"}}},
        {"rows redrawn in a row: the first one's rewind, the last one's rows",
         {{Op::Rows, "a 10%\nb 0%\n", "\x1b[1A"},
          {Op::Rows, "a 20%\nb 5%\n", "\x1b[2A"},
          {Op::Take, "\x1b[1Aa 20%\nb 5%\n"}}},
        {"a line between drawings keeps both, each on its side of the line",
         {{Op::Bar, "\rFlash 40%"},
          {Op::Line, "\n"},
          {Op::Line, "Lost the connection to COM5\n"},
          {Op::Bar, "\rEEPROM 0%"},
          {Op::Bar, "\rEEPROM 50%"},
          {Op::Take, "\rFlash 40%\nLost the connection to COM5\n\rEEPROM 50%"}}},
        {"a line above the rows: the rows before it, the line, the rows after it",
         {{Op::Rows, "a 10%\n", "\x1b[1A"},
          {Op::Line, "\x1b[1A\r\x1b[Jb: unexpected reply\n"},
          {Op::Rows, "a 10%\n", ""},
          {Op::Rows, "a 30%\n", "\x1b[1A"},
          {Op::Take, "\x1b[1Aa 10%\n\x1b[1A\r\x1b[Jb: unexpected reply\na 30%\n"}}},
        {"a drawing of another region does not take the bar's place",
         {{Op::Bar, "\rFlash 40%"}, {Op::Rows, "a 10%\n", ""}, {Op::Take, "\rFlash 40%a 10%\n"}}},
        {"once written, a drawing is never replaced: the next one draws over it on the screen",
         {{Op::Rows, "a 10%\n", ""},
          {Op::Take, "a 10%\n"},
          {Op::Rows, "a 20%\n", "\x1b[1A"},
          {Op::Rows, "a 30%\n", "\x1b[1A"},
          {Op::Take, "\x1b[1Aa 30%\n"},
          {Op::Take, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh queue for each case, so no case sees output left over from the one before it.
        ConsoleQueue queue;
        for (const Step& step : c.steps) {
            switch (step.op) {
                case Op::Line:
                    queue.line(step.text);
                    break;
                case Op::Bar:
                    queue.drawing(kBar, step.rewind, step.text);
                    break;
                case Op::Rows:
                    queue.drawing(kRows, step.rewind, step.text);
                    break;
                case Op::Take:
                    // take returns everything queued since the last take, so a Take right after
                    // another Take expects "".
                    EXPECT_EQ(queue.take(), step.text);
                    EXPECT_TRUE(queue.empty());
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace qx::cli
