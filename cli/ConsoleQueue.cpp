/*
 * Gathers lines and drawings into one pending text, cutting a waiting drawing of the same region
 * back to where its body began.
 */
#include "cli/ConsoleQueue.h"

#include <utility>

namespace qx::cli {

void ConsoleQueue::line(const std::string& text) {
    text_ += text;
    drawingLast_ = false;
}

void ConsoleQueue::drawing(int region, const std::string& rewind, const std::string& body) {
    if (drawingLast_ && region == region_) {
        // Only the waiting body goes; its rewind stays before bodyAt_.
        text_.resize(bodyAt_);
    } else {
        text_ += rewind;
        bodyAt_ = text_.size();
        region_ = region;
        drawingLast_ = true;
    }
    text_ += body;
}

std::string ConsoleQueue::take() {
    drawingLast_ = false;
    return std::exchange(text_, {});
}

}  // namespace qx::cli
