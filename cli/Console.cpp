#include "cli/Console.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "link/Text.h"

namespace qx::cli {

namespace {

constexpr int kBarWidth = 30;     // on a terminal wide enough
constexpr int kMinBarWidth = 10;  // narrower than this, the bar is left out
constexpr int kStatusWidth = 18;  // the status is padded to this, so that bars line up
constexpr int kBarFrame = 8;      // " [", "] " and "100%"
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;

#ifdef _WIN32

// The console's window, for a stream that is one; nothing for a pipe or a file.
HANDLE consoleOf(std::FILE* stream) {
    if (stream == nullptr || ::_isatty(::_fileno(stream)) == 0) {
        return nullptr;
    }
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(handle, &info) != 0
               ? handle
               : nullptr;
}

// The bar is redrawn with the same escape sequences as on a terminal elsewhere: a console
// that cannot take them (before Windows 10) gets the plain lines instead.
bool isTerminal(std::FILE* stream) {
    const HANDLE console = consoleOf(stream);
    DWORD mode = 0;
    return console != nullptr && ::GetConsoleMode(console, &mode) != 0 &&
           ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
            ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
}

// Asked again now and then (StdConsole::askSize): the window may have been resized since.
int terminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE console = consoleOf(stream);
    if (console == nullptr || ::GetConsoleScreenBufferInfo(console, &info) == 0) {
        return kDefaultColumns;
    }
    return std::max(1, info.srWindow.Right - info.srWindow.Left + 1);
}

int terminalRows(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE console = consoleOf(stream);
    if (console == nullptr || ::GetConsoleScreenBufferInfo(console, &info) == 0) {
        return kDefaultRows;
    }
    return std::max(1, info.srWindow.Bottom - info.srWindow.Top + 1);
}

#else

bool isTerminal(std::FILE* stream) {
    return stream != nullptr && ::isatty(::fileno(stream)) == 1;
}

// Asked again now and then (StdConsole::askSize): the window may have been resized since.
int terminalColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return kDefaultColumns;  // not a terminal, or one that does not say
    }
    return size.ws_col;
}

int terminalRows(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_row == 0) {
        return kDefaultRows;
    }
    return size.ws_row;
}

#endif

#ifdef _WIN32

bool aloneOnOwnConsole() {
    DWORD processes[2] = {};
    return ::GetConsoleProcessList(processes, 2) == 1 && consoleOf(stdout) != nullptr &&
           consoleOf(stderr) != nullptr;
}

#endif

std::string countLine(long long counted) {
    return "... and " + std::to_string(counted) +
           (counted == 1 ? " more unexpected reply" : " more unexpected replies");
}

}  // namespace

namespace {

// One line redrawn in place: from the line's start, then the rest of the old one erased.
void appendRow(std::string& text, const std::string& row) {
    text += '\r';
    text += row;
    text += "\x1b[K\n";
}

// Padded with spaces to at least width columns.
std::string padded(std::string text, std::size_t width) {
    const std::size_t used = displayWidth(text);
    if (used < width) {
        text.append(width - used, ' ');
    }
    return text;
}

}  // namespace

void holdOwnConsoleWindow() {
#ifdef _WIN32
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || ::GetConsoleMode(input, &mode) == 0 ||
        !aloneOnOwnConsole()) {
        return;
    }
    std::fputs("Press Enter to close this window", stderr);
    std::fflush(stderr);
    // A read the reset prompt left waiting would take the Enter meant for this one.
    ::CancelIoEx(input, nullptr);
    ::FlushConsoleInputBuffer(input);  // keys typed during the run do not close it unread
    char buffer[256];
    DWORD n = 0;
    while (::ReadFile(input, buffer, sizeof buffer, &n, nullptr) != 0 && n > 0 &&
           std::memchr(buffer, '\n', n) == nullptr && std::memchr(buffer, '\r', n) == nullptr) {
    }
#endif
}

StdConsole::StdConsole(std::FILE* out, std::FILE* err) : StdConsole(out, err, isTerminal(err)) {}

StdConsole::StdConsole(std::FILE* out, std::FILE* err, bool redraw)
    : out_(out), err_(err), redraw_(redraw) {}

StdConsole::~StdConsole() {
    endUnexpected();
    if (barPace_.owed()) {
        drawBar(percent_);
    }
    if (redraw_ && rowsPace_.owed()) {
        drawRows();
    }
}

std::int64_t StdConsole::now() const {
    if (clock_) {
        return clock_();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void StdConsole::result(const std::string& line) {
    endUnexpected();
    endBar(true);
    if (redraw_ && rowsPace_.owed()) {
        drawRows();  // as they stand now, not as they were drawn last
    }
    rows_.clear();  // the rows stay on the screen as they are
    rowsShown_ = 0;
    footer_.clear();
    errno = 0;
    const int written = std::fprintf(out_, "%s\n", line.c_str());
    checkOutput(written < 0 || std::fflush(out_) != 0 ? -1 : written);
}

void StdConsole::checkOutput(int written) {
    if (written < 0 && !outputError_) {
        outputError_ = std::string("Cannot write to standard output: ") +
                       (errno != 0 ? std::strerror(errno) : "write error");
    }
}

void StdConsole::message(const std::string& line) {
    endUnexpected();
    printLine(line);
}

void StdConsole::trace(const std::string& line) {
    printLine(line);
}

void StdConsole::unexpected(const std::string& line, const std::string& port) {
    auto at = std::find_if(unexpected_.begin(), unexpected_.end(),
                           [&](const auto& entry) { return entry.first == port; });
    if (at == unexpected_.end()) {
        unexpected_.emplace_back(port, Unexpected{});
        at = unexpected_.end() - 1;
    }
    Unexpected& u = at->second;
    if ((u.inRun && line == u.last) || u.shown >= kUnexpectedShown) {
        ++u.counted;
        return;
    }
    // Another port's reports do not break this one's run; a new report here ends it.
    u.inRun = false;
    if (u.counted > 0) {
        printLine(port.empty() ? countLine(u.counted) : port + ": " + countLine(u.counted));
        u.counted = 0;
    }
    printLine(port.empty() ? line : port + ": " + line);
    u.last = line;
    u.inRun = true;
    ++u.shown;
}

void StdConsole::endUnexpected() {
    for (auto& [port, u] : unexpected_) {
        u.inRun = false;
        if (u.counted == 0) {
            continue;
        }
        printLine(port.empty() ? countLine(u.counted) : port + ": " + countLine(u.counted));
        u.counted = 0;
    }
}

void StdConsole::footer(const std::string& line) {
    if (line == footer_) {
        return;
    }
    footer_ = line;
    if (redraw_) {
        drawRows();
    } else {
        printLine(line);
    }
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
    const bool newRow = row == rows_.end();
    if (newRow) {
        rows_.push_back({port, status, percent, -1});
        row = rows_.end() - 1;
    } else if (row->status == status && row->percent == percent) {
        return;
    }
    const bool newStatus = row->status != status;
    row->status = status;
    row->percent = percent;
    if (redraw_) {
        if (rowsPace_.changed(now(), newRow || newStatus || percent == 100)) {
            drawRows();
        }
    } else if (newStatus || percent / 10 != row->step) {
        row->step = percent / 10;
        std::fprintf(err_, "%s: %s %d%%\n", port.c_str(), status.c_str(), percent);
        std::fflush(err_);
    }
}

std::pair<std::vector<const StdConsole::Row*>, std::size_t> StdConsole::rowsThatFit() const {
    // One line for the cursor; the footer and the summing-up line take theirs.
    const std::size_t lines =
        static_cast<std::size_t>(std::max(2, terminalRows_ - 1)) - (footer_.empty() ? 0 : 1);
    std::vector<const Row*> shown;
    for (const Row& row : rows_) {
        shown.push_back(&row);
    }
    std::size_t hidden = 0;
    if (shown.size() > lines) {
        // The downloads still running first: those are the ones to watch.
        std::stable_partition(shown.begin(), shown.end(),
                              [](const Row* row) { return row->percent < 100; });
        hidden = shown.size() - (lines - 1);
        shown.resize(lines - 1);
    }
    return {std::move(shown), hidden};
}

std::string StdConsole::rowLine(const Row& row, std::size_t portWidth, std::size_t width) {
    const int room = static_cast<int>(width);
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", row.percent);
    std::string line = row.port + std::string(portWidth - displayWidth(row.port) + 2, ' ') +
                       padded(row.status, kStatusWidth);
    const int barWidth =
        std::min(kBarWidth, room - static_cast<int>(displayWidth(line)) - kBarFrame);
    if (barWidth >= kMinBarWidth) {
        const int filled = row.percent * barWidth / 100;
        line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(barWidth - filled), '.') + "] ";
    } else {
        line += " ";
    }
    return cutToWidth(line + number, width);
}

void StdConsole::drawRows() {
    askSize();
    const auto width = static_cast<std::size_t>(std::max(1, columns_ - 1));
    const auto [shown, hidden] = rowsThatFit();
    std::size_t portWidth = 0;
    for (const Row* row : shown) {
        portWidth = std::max(portWidth, displayWidth(row->port));
    }
    std::string text;
    if (rowsShown_ > 0) {
        text += "\x1b[" + std::to_string(rowsShown_) + "A";
    }
    for (const Row* row : shown) {
        appendRow(text, rowLine(*row, portWidth, width));
    }
    // Every line is cut short of the last column: one that wrapped would take two lines, and
    // the next redraw, going up a line a row, would leave the rest of it on the screen.
    std::size_t drawn = shown.size();
    if (hidden > 0) {
        appendRow(text, cutToWidth("... and " + std::to_string(hidden) + " more ports", width));
        ++drawn;
    }
    if (!footer_.empty()) {
        appendRow(text, cutToWidth(footer_, width));
        ++drawn;
    }
    const std::int64_t start = now();
    std::fputs(text.c_str(), err_);
    std::fflush(err_);
    rowsShown_ = drawn;
    rowsPace_.drawn(start, now());
}

void StdConsole::progress(const std::string& status, int percent) {
    percent = std::clamp(percent, 0, 100);
    const bool newStatus = status != status_;
    if (newStatus && barShown_) {
        endBar(true);  // the next phase begins when this one is done; its bar stays full
    }
    status_ = status;
    if (redraw_) {
        // 100 % is not the end yet: the end draws it (endBar), once.
        if ((newStatus || percent != percent_ || !barShown_) && barPace_.changed(now())) {
            drawBar(percent);
        }
    } else if (newStatus || percent / 10 != step_) {
        step_ = percent / 10;
        std::fprintf(err_, "%s %d%%\n", status.c_str(), percent);
        std::fflush(err_);
    }
    percent_ = percent;
}

// Asked again once a second, not at every drawing: on a Windows console each question is a
// round trip to the console's host, as slow as the drawing itself.
void StdConsole::askSize() {
    const std::int64_t at = now();
    if (sizeAsked_ && at >= sizeAskedMs_ && at - sizeAskedMs_ < kSizeAskedMs) {
        return;
    }
    sizeAsked_ = true;
    sizeAskedMs_ = at;
    columns_ = terminalColumns(err_);
    terminalRows_ = terminalRows(err_);
}

void StdConsole::drawBar(int percent) {
    // One column short of the width: a line that fills the last column wraps on some terminals.
    askSize();
    const int room = columns_ - 1;
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    const std::string status = padded(status_, kStatusWidth);
    const int barWidth =
        std::min(kBarWidth, room - static_cast<int>(displayWidth(status)) - kBarFrame);
    const auto width = static_cast<std::size_t>(std::max(room, 1));
    std::string line;
    if (barWidth >= kMinBarWidth) {
        const int filled = percent * barWidth / 100;
        line = status + " [" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(barWidth - filled), '.') + "] " + number;
    } else {
        // Too narrow for a bar: the status, cut short where it must, and the percentage.
        const int statusRoom = std::max(0, room - static_cast<int>(std::strlen(number)) - 1);
        line = cutToWidth(status_, static_cast<std::size_t>(statusRoom)) + " " + number;
    }
    line = cutToWidth(line, width);
    // Covers what a longer line drawn before left on the screen.
    const std::size_t drawn = displayWidth(line);
    line = padded(std::move(line), std::min(barLength_, width));
    const std::int64_t start = now();
    std::fprintf(err_, "\r%s", line.c_str());
    std::fflush(err_);
    barPace_.drawn(start, now());
    barLength_ = drawn;
    barShown_ = true;
    barPercent_ = percent;
}

void StdConsole::endBar(bool complete) {
    if (!barShown_ && !barPace_.owed()) {
        return;
    }
    // The state a line printed next finds, not an older one; a bar never drawn yet is drawn.
    if (complete && (barPercent_ != 100 || barPace_.owed())) {
        drawBar(100);
    } else if (barPace_.owed()) {
        drawBar(percent_);
    }
    std::fputc('\n', err_);
    std::fflush(err_);
    barShown_ = false;
    barLength_ = 0;
}

}  // namespace qx::cli
