#include "cli/Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qx::cli {

namespace {

constexpr int kBarWidth = 30;     // on a terminal wide enough
constexpr int kMinBarWidth = 10;  // narrower than this, the bar is left out
constexpr int kStatusWidth = 18;  // the status is padded to this, so that bars line up
constexpr int kBarFrame = 8;      // " [", "] " and "100%"
constexpr int kDefaultColumns = 80;

bool isTerminal(std::FILE* stream) {
    return stream != nullptr && ::isatty(::fileno(stream)) == 1;
}

// Asked at every redraw: the window may have been resized since.
int terminalColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return kDefaultColumns;  // not a terminal, or one that does not say
    }
    return size.ws_col;
}

}  // namespace

StdConsole::StdConsole(std::FILE* out, std::FILE* err) : StdConsole(out, err, isTerminal(err)) {}

StdConsole::StdConsole(std::FILE* out, std::FILE* err, bool redraw)
    : out_(out), err_(err), redraw_(redraw) {}

StdConsole::~StdConsole() {
    endUnexpected();
}

void StdConsole::result(const std::string& line) {
    endUnexpected();
    endBar(true);
    rows_.clear();  // the rows stay on the screen as they are
    rowsShown_ = 0;
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void StdConsole::message(const std::string& line) {
    endUnexpected();
    printLine(line);
}

void StdConsole::trace(const std::string& line) {
    printLine(line);
}

void StdConsole::unexpected(const std::string& line) {
    if ((inUnexpectedRun_ && line == lastUnexpected_) || unexpectedShown_ >= kUnexpectedShown) {
        ++unexpectedCounted_;
        return;
    }
    endUnexpected();
    printLine(line);
    lastUnexpected_ = line;
    inUnexpectedRun_ = true;
    ++unexpectedShown_;
}

void StdConsole::endUnexpected() {
    inUnexpectedRun_ = false;
    if (unexpectedCounted_ == 0) {
        return;
    }
    printLine("... and " + std::to_string(unexpectedCounted_) +
              (unexpectedCounted_ == 1 ? " more unexpected reply" : " more unexpected replies"));
    unexpectedCounted_ = 0;
}

void StdConsole::printLine(const std::string& line) {
    endBar(false);
    if (rowsShown_ > 0) {
        // Above the rows: up to their first line, clear them, the line, then the rows again.
        std::fprintf(err_, "\x1b[%zuA\r\x1b[J%s\n", rowsShown_, line.c_str());
        rowsShown_ = 0;
        drawRows();
        return;
    }
    std::fprintf(err_, "%s\n", line.c_str());
    std::fflush(err_);
}

void StdConsole::portProgress(const std::string& port, const std::string& status, int percent) {
    percent = std::clamp(percent, 0, 100);
    auto row =
        std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.port == port; });
    if (row == rows_.end()) {
        rows_.push_back({port, status, percent, -1});
        row = rows_.end() - 1;
    } else if (row->status == status && row->percent == percent) {
        return;
    }
    const bool newStatus = row->status != status;
    row->status = status;
    row->percent = percent;
    if (redraw_) {
        drawRows();
    } else if (newStatus || percent / 10 != row->step) {
        row->step = percent / 10;
        std::fprintf(err_, "%s: %s %d%%\n", port.c_str(), status.c_str(), percent);
        std::fflush(err_);
    }
}

void StdConsole::drawRows() {
    const int room = std::max(1, terminalColumns(err_) - 1);
    std::size_t portWidth = 0;
    for (const Row& row : rows_) {
        portWidth = std::max(portWidth, row.port.size());
    }
    std::string text;
    if (rowsShown_ > 0) {
        text += "\x1b[" + std::to_string(rowsShown_) + "A";
    }
    for (const Row& row : rows_) {
        char number[8];
        std::snprintf(number, sizeof number, "%3d%%", row.percent);
        std::string status = row.status;
        status.resize(std::max(status.size(), static_cast<std::size_t>(kStatusWidth)), ' ');
        std::string line = row.port + std::string(portWidth - row.port.size() + 2, ' ') + status;
        const int barWidth = std::min(kBarWidth, room - static_cast<int>(line.size()) - kBarFrame);
        if (barWidth >= kMinBarWidth) {
            const int filled = row.percent * barWidth / 100;
            line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(barWidth - filled), '.') + "] ";
        } else {
            line += " ";
        }
        line += number;
        line.resize(std::min(line.size(), static_cast<std::size_t>(room)));
        text += "\r" + line + "\x1b[K\n";
    }
    std::fputs(text.c_str(), err_);
    std::fflush(err_);
    rowsShown_ = rows_.size();
}

void StdConsole::progress(const std::string& status, int percent) {
    percent = std::clamp(percent, 0, 100);
    const bool newStatus = status != status_;
    if (newStatus && barShown_) {
        endBar(true);  // the next phase begins when this one is done; its bar stays full
    }
    status_ = status;
    if (redraw_) {
        if (newStatus || percent != percent_ || !barShown_) {
            drawBar(percent);
        }
    } else if (newStatus || percent / 10 != step_) {
        step_ = percent / 10;
        std::fprintf(err_, "%s %d%%\n", status.c_str(), percent);
        std::fflush(err_);
    }
    percent_ = percent;
}

void StdConsole::drawBar(int percent) {
    // One column short of the width: a line that fills the last column wraps on some terminals.
    const int room = terminalColumns(err_) - 1;
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    std::string status = status_;
    status.resize(std::max(status.size(), static_cast<std::size_t>(kStatusWidth)), ' ');
    const int barWidth = std::min(kBarWidth, room - static_cast<int>(status.size()) - kBarFrame);
    std::string line;
    if (barWidth >= kMinBarWidth) {
        const int filled = percent * barWidth / 100;
        line = status + " [" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(barWidth - filled), '.') + "] " + number;
    } else {
        // Too narrow for a bar: the status, cut short where it must, and the percentage.
        const int statusRoom = std::max(0, room - static_cast<int>(std::strlen(number)) - 1);
        line = status_.substr(0, static_cast<std::size_t>(statusRoom)) + " " + number;
        line.resize(std::min(line.size(), static_cast<std::size_t>(std::max(room, 1))));
    }
    // Covers what a longer line drawn before left on the screen.
    const std::size_t drawn = line.size();
    if (line.size() < barLength_) {
        line.resize(std::min(barLength_, static_cast<std::size_t>(std::max(room, 1))), ' ');
    }
    std::fprintf(err_, "\r%s", line.c_str());
    std::fflush(err_);
    barLength_ = drawn;
    barShown_ = true;
}

void StdConsole::endBar(bool complete) {
    if (!barShown_) {
        return;
    }
    if (complete) {
        drawBar(100);
    }
    std::fputc('\n', err_);
    std::fflush(err_);
    barShown_ = false;
    barLength_ = 0;
}

}  // namespace qx::cli
