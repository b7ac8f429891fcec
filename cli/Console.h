#pragma once

#include <cstdio>
#include <string>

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
};

// The process's own streams. On a terminal the progress is one bar redrawn in place, as wide
// as the terminal allows; elsewhere (a pipe, a log file) it is a plain line at each change of
// whole ten percent.
class StdConsole : public Console {
  public:
    StdConsole(std::FILE* out = stdout, std::FILE* err = stderr);
    StdConsole(std::FILE* out, std::FILE* err, bool redraw);

    void result(const std::string& line) override;
    void message(const std::string& line) override;
    void progress(const std::string& status, int percent) override;
    void trace(const std::string& line) override;

  private:
    void drawBar(int percent);
    void endBar(bool complete);

    std::FILE* out_;
    std::FILE* err_;
    bool redraw_;
    bool barShown_ = false;
    std::size_t barLength_ = 0;  // characters of the bar line drawn last
    std::string status_;
    int percent_ = -1;  // last percent passed in
    int step_ = -1;     // last ten percent printed as a plain line, -1 for none yet
};

}  // namespace qx::cli
