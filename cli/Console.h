#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/RedrawPace.h"

namespace qx::cli {

// Where a run's output goes. The result (the version line, the dry run's summary) goes to
// standard output; everything else is for the person watching, on standard error.
class Console {
  public:
    virtual ~Console() = default;
    virtual void result(const std::string& line) = 0;
    virtual void message(const std::string& line) = 0;  // a line of its own
    // What the download is doing and the whole percent of pages done, on every change.
    virtual void progress(const std::string& status, int percent) = 0;
    virtual void trace(const std::string& line) = 0;
    // The progress of one of several downloads running at once, each on its own port.
    virtual void portProgress(const std::string& port, const std::string& status, int percent) {
        progress(port + ": " + status, percent);
    }
    // An unexpected reply's report (already short and printable), of one port among several
    // when port is given (already printable). A console may print a run of them in fewer lines
    // than it was given; StdConsole does, counting each port's apart.
    virtual void unexpected(const std::string& line, const std::string& port = {}) {
        message(port.empty() ? line : port + ": " + line);
    }
    // A line that stays below the ports' progress and is redrawn as it changes (--watch).
    virtual void footer(const std::string& line) { message(line); }
    // Why the result stream (standard output) could not be written; none while it could.
    virtual std::optional<std::string> outputError() const { return std::nullopt; }
    // Returns once everything said so far is on the screen: before the console is read.
    virtual void flush() {}
};

// Double-clicked in Explorer, the command line has a console window of its own, which closes the
// moment the process ends: the result or the error would never be read. When the process is the
// only one on its console (GetConsoleProcessList) and its input, output and error are all that
// console (none redirected), this says "Press Enter to close this window" and waits for the line.
// Anywhere else (another process shares the console, as a shell does; off Windows) it returns
// at once.
void holdOwnConsoleWindow();

// The process's own streams. On a terminal the progress is one bar redrawn in place, as wide
// as the terminal allows; elsewhere (a pipe, a log file) it is a plain line at each change of
// whole ten percent.
//
// Several downloads at once (portProgress): on a terminal a line each, redrawn in place, with
// messages printed above them; elsewhere "PORT: status N%" at each change of whole ten percent
// of each.
//
// Unexpected replies: a report equal to the one just printed is counted, not printed again,
// and once kUnexpectedShown reports have been printed every further one is counted. The count
// ("... and 4999 more unexpected replies", after "PORT: " for one of several ports) comes before
// the next message or result, or at the end, so that a peer answering every frame with garbage
// cannot flood the output. Each port has its own run and count. Trace lines and progress do not
// break a run of reports.
//
// Drawn in place, the bar and the rows are redrawn at most ten times a second, and for at most a
// tenth of the time on a terminal that is slow to draw (RedrawPace, fed by the console's clock).
// The state a line printed above them or the end finds is drawn as it stands, a bar ends full
// once its phase is over, and a new row, a row's new status or 100 % is drawn at once; nothing
// is left undrawn at the end. The plain lines and the counts are not paced.
//
// The terminal's size is asked again once a second at most: a window made narrower draws at the
// old width until then (on a Windows console, until the second after).
//
// On a Windows console the text is written by a thread of its own (Writer), so that the event
// loop never waits for the console's host: a drawing still waiting there is replaced by the next
// (ConsoleQueue), lines never are. flush() and the end wait until all is written. A pipe or a
// file is written as anywhere else.
//
// The rows never take more lines than the terminal has: those beyond are summed up in one. No
// line drawn in place (the bar, a row, the footer) reaches the terminal's last column: each is
// cut to fit, between characters.
class StdConsole : public Console {
  public:
    StdConsole(std::FILE* out = stdout, std::FILE* err = stderr);
    StdConsole(std::FILE* out, std::FILE* err, bool redraw);
    ~StdConsole() override;  // prints a count still owed

    void result(const std::string& line) override;
    void message(const std::string& line) override;
    void progress(const std::string& status, int percent) override;
    void trace(const std::string& line) override;
    void unexpected(const std::string& line, const std::string& port = {}) override;
    void portProgress(const std::string& port, const std::string& status, int percent) override;
    void footer(const std::string& line) override;
    std::optional<std::string> outputError() const override { return outputError_; }
    void flush() override;

    // Where the pace of redrawing reads the time, in milliseconds (a steady clock unless a
    // test gives its own).
    void setClock(std::function<std::int64_t()> nowMs) { clock_ = std::move(nowMs); }

    static constexpr int kUnexpectedShown = 10;

  private:
    void drawBar(int percent);
    void endBar(bool complete);
    void printLine(const std::string& line);  // to standard error, on a line of its own
    void endUnexpected();                     // prints the counts, if any; the runs are over
    void drawRows();
    struct Row;
    // The rows the terminal has lines for (the running ones first when not all fit), and how
    // many are left out.
    std::pair<std::vector<const Row*>, std::size_t> rowsThatFit() const;
    // A row's line: the port padded to portWidth, the status, a bar where there is room and the
    // percentage, cut to width.
    static std::string rowLine(const Row& row, std::size_t portWidth, std::size_t width);
    void checkOutput(int written);           // remembers why standard output failed, once
    void writeErr(const std::string& text);  // to standard error, whole
    // A drawing in place: rewind takes the cursor back to where the last one began.
    void draw(int region, const std::string& rewind, const std::string& body);
    // When a drawing begun at start is done: now, or on a Windows console as long after start as
    // the console took for the last write (the pace counts the console's time, not the handover).
    std::int64_t drawnBy(std::int64_t start) const;
    std::int64_t now() const;
    void askSize();  // columns_ and terminalRows_, asked again after kSizeAskedMs

    static constexpr std::int64_t kSizeAskedMs = 1000;
    bool sizeAsked_ = false;
    std::int64_t sizeAskedMs_ = 0;
    int columns_ = 80;
    int terminalRows_ = 24;

    struct Row {
        std::string port;
        std::string status;
        int percent = 0;
        int step = -1;  // the ten percent printed last as a plain line
    };
    std::vector<Row> rows_;
    std::size_t rowsShown_ = 0;  // lines of rows_ on the screen, just above the cursor

    std::FILE* out_;
    std::FILE* err_;
    bool redraw_;
    bool barShown_ = false;
    std::size_t barLength_ = 0;  // columns of the bar line drawn last
    int barPercent_ = -1;        // what the bar line drawn last shows
    std::string status_;
    int percent_ = -1;  // last percent passed in
    int step_ = -1;     // last ten percent printed as a plain line, -1 for none yet
    // Unexpected replies, a run for each port ("" when the run has one).
    struct Unexpected {
        std::string last;       // the report printed last, while its run lasts
        bool inRun = false;     // no other message since last
        int shown = 0;          // different reports printed in this run
        long long counted = 0;  // reports since, counted instead of printed
    };
    std::vector<std::pair<std::string, Unexpected>> unexpected_;
    std::string footer_;
    std::optional<std::string> outputError_;
    std::function<std::int64_t()> clock_;
    RedrawPace barPace_;
    RedrawPace rowsPace_;
    class Writer;
    std::unique_ptr<Writer> writer_;  // on a Windows console only
    bool resultsToWriter_ = false;    // standard output is that console too
};

}  // namespace qx::cli
