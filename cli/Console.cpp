#include "cli/Console.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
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

#include "cli/ConsoleQueue.h"
#include "link/Text.h"

namespace qx::cli {

namespace {

constexpr int kBarWidth = 30;     // on a terminal wide enough
constexpr int kMinBarWidth = 10;  // narrower than this, the bar is left out
constexpr int kStatusWidth = 18;  // the status is padded to this, so that bars line up
constexpr int kBarFrame = 8;      // " [", "] " and "100%"
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
constexpr int kBarRegion = 0;  // ConsoleQueue's regions
constexpr int kRowsRegion = 1;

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

// The console window's size; the defaults where there is none, or it does not say.
void windowSize(HANDLE console, int& columns, int& rows) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == nullptr || ::GetConsoleScreenBufferInfo(console, &info) == 0) {
        columns = kDefaultColumns;
        rows = kDefaultRows;
        return;
    }
    columns = std::max(1, info.srWindow.Right - info.srWindow.Left + 1);
    rows = std::max(1, info.srWindow.Bottom - info.srWindow.Top + 1);
}

// A console's size is asked by its writer's thread (StdConsole::Writer); these are for a stream
// that has none.
int terminalColumns(std::FILE* stream) {
    int columns = 0;
    int rows = 0;
    windowSize(consoleOf(stream), columns, rows);
    return columns;
}

int terminalRows(std::FILE* stream) {
    int columns = 0;
    int rows = 0;
    windowSize(consoleOf(stream), columns, rows);
    return rows;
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

#ifdef _WIN32

// Every write to a Windows console is a round trip to its host, tens of milliseconds under Wine:
// drawn from the event loop, the few drawings that cannot be skipped would stall the download.
// So the console's text is written here, on a thread of its own, from a ConsoleQueue.
class StdConsole::Writer {
  public:
    // Not a second thread of the program's logic: every handler still runs on the event loop,
    // which only hands ready text over. This thread runs nothing but the console's own calls:
    // WriteConsoleW of that text, and the question of the window's size.
    explicit Writer(HANDLE console) : console_(console) {
        readSize(columns_, rows_);
        thread_ = std::thread([this] { run(); });
    }

    ~Writer() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;  // after what waits is written
        }
        wake_.notify_all();
        thread_.join();
    }

    void line(const std::string& text) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.line(text);
        }
        wake_.notify_all();
    }

    void drawing(int region, const std::string& rewind, const std::string& body) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.drawing(region, rewind, body);
        }
        wake_.notify_all();
    }

    // How long the console took for the last text written.
    std::int64_t lastWriteMs() const { return lastWriteMs_; }

    void flush() {
        std::unique_lock<std::mutex> lock(mutex_);
        written_.wait(lock, [this] { return queue_.empty() && !writing_; });
    }

    // The window's size as last asked; asked again here, so that the event loop does not wait
    // behind a write for the answer.
    void size(int& columns, int& rows) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            columns = columns_;
            rows = rows_;
            sizeWanted_ = true;
        }
        wake_.notify_all();
    }

  private:
    void readSize(int& columns, int& rows) const { windowSize(console_, columns, rows); }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || sizeWanted_ || !queue_.empty(); });
            if (sizeWanted_) {
                sizeWanted_ = false;
                int columns = 0;
                int rows = 0;
                lock.unlock();
                readSize(columns, rows);
                lock.lock();
                columns_ = columns;
                rows_ = rows;
            }
            if (queue_.empty()) {
                if (stop_) {
                    return;
                }
                continue;
            }
            const std::string text = queue_.take();
            writing_ = true;
            lock.unlock();
            const auto start = std::chrono::steady_clock::now();
            write(text);
            lastWriteMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            lock.lock();
            writing_ = false;
            written_.notify_all();
        }
    }

    // As the C library's text mode wrote it before: each LF as CR LF.
    void write(const std::string& text) const {
        std::string crlf;
        crlf.reserve(text.size() + text.size() / 16);
        for (const char c : text) {
            if (c == '\n') {
                crlf += '\r';
            }
            crlf += c;
        }
        const int length = ::MultiByteToWideChar(CP_UTF8, 0, crlf.data(),
                                                 static_cast<int>(crlf.size()), nullptr, 0);
        if (length <= 0) {
            return;
        }
        std::wstring wide(static_cast<std::size_t>(length), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, crlf.data(), static_cast<int>(crlf.size()), wide.data(),
                              length);
        const wchar_t* at = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD n = 0;
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16384));
            if (::WriteConsoleW(console_, at, chunk, &n, nullptr) == 0 || n == 0) {
                return;  // the console is gone: nobody is left to read it
            }
            at += n;
            left -= n;
        }
    }

    const HANDLE console_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    ConsoleQueue queue_;
    bool writing_ = false;
    bool stop_ = false;
    int columns_ = kDefaultColumns;
    int rows_ = kDefaultRows;
    bool sizeWanted_ = false;
    std::atomic<std::int64_t> lastWriteMs_{0};
    std::thread thread_;
};

#else

class StdConsole::Writer {};  // never made: a terminal here takes a write at once

#endif

namespace {

// " [####......] ": a bar of barWidth columns, percent of it filled.
std::string barText(int percent, int barWidth) {
    const int filled = percent * barWidth / 100;
    return " [" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(barWidth - filled), '.') + "] ";
}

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
    : out_(out), err_(err), redraw_(redraw) {
#ifdef _WIN32
    if (const HANDLE console = consoleOf(err_)) {
        std::fflush(err_);
        writer_ = std::make_unique<Writer>(console);
        // One console has one screen: the result goes in line with the rest.
        resultsToWriter_ = consoleOf(out_) != nullptr;
        if (resultsToWriter_) {
            std::fflush(out_);
        }
    }
#endif
}

StdConsole::~StdConsole() {
    endUnexpected();
    if (barPace_.owed()) {
        drawBar(percent_);
    }
    if (redraw_ && rowsPace_.owed()) {
        drawRows();
    }
    writer_.reset();  // all written before anything else may write or read the console
}

void StdConsole::flush() {
#ifdef _WIN32
    if (writer_) {
        writer_->flush();
    }
#endif
}

void StdConsole::writeErr(const std::string& text) {
#ifdef _WIN32
    if (writer_) {
        writer_->line(text);
        return;
    }
#endif
    std::fputs(text.c_str(), err_);
    std::fflush(err_);
}

std::int64_t StdConsole::drawnBy(std::int64_t start) const {
#ifdef _WIN32
    if (writer_) {
        return start + writer_->lastWriteMs();
    }
#endif
    (void)start;
    return now();
}

void StdConsole::draw(int region, const std::string& rewind, const std::string& body) {
#ifdef _WIN32
    if (writer_) {
        writer_->drawing(region, rewind, body);
        return;
    }
#else
    (void)region;
#endif
    std::fputs(rewind.c_str(), err_);
    std::fputs(body.c_str(), err_);
    std::fflush(err_);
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
#ifdef _WIN32
    if (resultsToWriter_) {
        writer_->line(line + "\n");
        return;
    }
#endif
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
        writeErr("\x1b[" + std::to_string(rowsShown_) + "A\r\x1b[J" + line + "\n");
        rowsShown_ = 0;
        drawRows();
        return;
    }
    writeErr(line + "\n");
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
        writeErr(port + ": " + status + " " + std::to_string(percent) + "%\n");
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
        line += barText(row.percent, barWidth);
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
    std::string rewind;  // up to the first row
    if (rowsShown_ > 0) {
        rewind = "\x1b[" + std::to_string(rowsShown_) + "A";
    }
    std::string text;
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
    draw(kRowsRegion, rewind, text);
    rowsShown_ = drawn;
    rowsPace_.drawn(start, drawnBy(start));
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
        writeErr(status + " " + std::to_string(percent) + "%\n");
    }
    percent_ = percent;
}

// Asked again once a second, not at every drawing: on a Windows console each question is a
// round trip to the console's host, as slow as the drawing itself. There the writer's thread
// asks, and its answer counts from the next time.
void StdConsole::askSize() {
    const std::int64_t at = now();
    if (sizeAsked_ && at >= sizeAskedMs_ && at - sizeAskedMs_ < kSizeAskedMs) {
        return;
    }
    sizeAsked_ = true;
    sizeAskedMs_ = at;
#ifdef _WIN32
    if (writer_) {
        writer_->size(columns_, terminalRows_);
        return;
    }
#endif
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
        line = status + barText(percent, barWidth) + number;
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
    draw(kBarRegion, "", "\r" + line);
    barPace_.drawn(start, drawnBy(start));
    // The longest this bar has been: a drawing that replaces one not yet written must cover
    // what the one before that left.
    barLength_ = std::max(barLength_, drawn);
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
    writeErr("\n");
    barShown_ = false;
    barLength_ = 0;
}

}  // namespace qx::cli
