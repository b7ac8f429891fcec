#include "cli/Console.h"

#include <unistd.h>

#include <algorithm>

namespace qx::cli {

namespace {

constexpr int kBarWidth = 30;

bool isTerminal(std::FILE* stream) {
    return stream != nullptr && ::isatty(::fileno(stream)) == 1;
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
    std::fprintf(err_, "%s\n", line.c_str());
    std::fflush(err_);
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
    const int filled = percent * kBarWidth / 100;
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
    std::fprintf(err_, "\r%-18s [%s] %3d%%", status_.c_str(), bar.c_str(), percent);
    std::fflush(err_);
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
}

}  // namespace qx::cli
