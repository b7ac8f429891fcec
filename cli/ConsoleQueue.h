#pragma once

#include <string>

namespace qx::cli {

// Text waiting for a console that takes its time to write (a Windows console, where every write
// is a round trip to the console's host), in the order it was given.
//
// Lines (messages, results, the end of a bar) are never dropped. A drawing (the bar, the rows
// redrawn in place) replaces the drawing of the same region still waiting right behind the last
// line: the latest state wins, and no two drawings ever wait behind each other. The replaced
// drawing's rewind stays (what takes the cursor back from where the text before it left off),
// so the body given must cover everything the replaced one would have: the same lines at least,
// each blanked as far as it reached.
class ConsoleQueue {
  public:
    void line(const std::string& text);
    void drawing(int region, const std::string& rewind, const std::string& body);
    // Everything waiting, as one text to write; nothing waits afterwards.
    std::string take();
    bool empty() const { return text_.empty(); }

  private:
    std::string text_;
    bool drawingLast_ = false;  // text_ ends with a drawing's body, from bodyAt_
    int region_ = 0;
    std::size_t bodyAt_ = 0;
};

}  // namespace qx::cli
