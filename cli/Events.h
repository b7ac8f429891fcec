#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qx::cli {

// The version of the form of every JSON line the program writes (the "schema" field of each);
// doc/qxbooter-record.schema.json describes it. Raised only when a field changes its meaning or
// goes; new fields do not raise it.
inline constexpr int kSchema = 1;

// text as a JSON string, quotes included. Valid UTF-8 stays as it is; quotes, backslashes and
// control characters are escaped, and a byte that is not part of valid UTF-8 (a port or file
// name in another encoding) becomes \u00XX, the byte read as Latin-1.
std::string jsonString(std::string_view text);

// value with that many decimals, always with a full stop ("2.31").
std::string fixed(double value, int decimals);

// --json: what a run does, one JSON object a line on the stream, each with an "event" key and
// "schema" after it.
// Every line is flushed as it is written, so a script reads it at once, and ends in LF on every
// system (on Windows the stream is put in binary mode: no CR before it).
class JsonEvents {
  public:
    explicit JsonEvents(std::FILE* out = stdout);

    void found(const std::string& port);
    // Every change of progress; a line goes out at each new ten percent of a phase.
    void progress(const std::string& port, const std::string& phase, int percent);
    // A unit's result: its record's fields (cli/Report.h recordFields, "schema" first), after the
    // event's name.
    void result(const std::string& record);
    // A named port that never answered in the search.
    void absent(const std::string& port);
    void done(int exitCode, int programmed, int failed);

    // Why a line could not be written ("Cannot write to standard output: reason"); none while
    // every line could.
    const std::optional<std::string>& error() const { return error_; }

  private:
    void line(const std::string& fields);

    std::FILE* out_;
    std::optional<std::string> error_;
    std::map<std::string, std::pair<std::string, int>> shown_;  // port -> phase, ten shown last
};

}  // namespace qx::cli
