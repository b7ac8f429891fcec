#pragma once

#include <cstdio>
#include <string>
#include <vector>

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
    // An unexpected reply's report (already short and printable). A console may print a run of
    // them in fewer lines than it was given; StdConsole does.
    virtual void unexpected(const std::string& line) { message(line); }
};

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
// ("... and 4999 more unexpected replies") comes before the next message or result, or at the
// end, so that a peer answering every frame with garbage cannot flood the output. Trace lines
// and progress do not break a run of reports.
class StdConsole : public Console {
  public:
    StdConsole(std::FILE* out = stdout, std::FILE* err = stderr);
    StdConsole(std::FILE* out, std::FILE* err, bool redraw);
    ~StdConsole() override;  // prints a count still owed

    void result(const std::string& line) override;
    void message(const std::string& line) override;
    void progress(const std::string& status, int percent) override;
    void trace(const std::string& line) override;
    void unexpected(const std::string& line) override;
    void portProgress(const std::string& port, const std::string& status, int percent) override;

    static constexpr int kUnexpectedShown = 10;

  private:
    void drawBar(int percent);
    void endBar(bool complete);
    void printLine(const std::string& line);  // to standard error, on a line of its own
    void endUnexpected();                     // prints the count, if any; the run is over
    void drawRows();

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
    std::size_t barLength_ = 0;  // characters of the bar line drawn last
    std::string status_;
    int percent_ = -1;                 // last percent passed in
    int step_ = -1;                    // last ten percent printed as a plain line, -1 for none yet
    std::string lastUnexpected_;       // the report printed last, while its run lasts
    bool inUnexpectedRun_ = false;     // no other message since lastUnexpected_
    int unexpectedShown_ = 0;          // different reports printed in this run
    long long unexpectedCounted_ = 0;  // reports since, counted instead of printed
};

}  // namespace qx::cli
