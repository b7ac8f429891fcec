#pragma once

#include <QDateTime>
#include <QElapsedTimer>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/Console.h"
#include "cli/Events.h"
#include "cli/Options.h"
#include "download/DownloadMachine.h"
#include "download/Firmware.h"
#include "link/Bytes.h"
#include "link/PortMatch.h"

namespace qx::cli {

// How one unit's turn at a station ended.
struct StationResult {
    DownloadEnd outcome = DownloadEnd::None;  // None: no unit answered
    std::optional<std::string> error;         // what went wrong, in words; none when programmed
    int restarts = 0;                         // page restarts of the download, whatever their cause
    int refusals = 0;                         // of them, those a refusal caused
    int timeouts = 0;                         // of them, those a reply time-out caused
    double seconds = 0.0;
    std::uint16_t version = 0;  // of the images sent
    bool byRun = false;         // ended by the run, which says why once for all

    bool ok() const { return outcome == DownloadEnd::Programmed; }
};

// One image as every unit of a run is sent it.
struct ImageRecord {
    std::string file;    // as given
    std::string sha256;  // of the pages sent, in order, whole (0xFF where no record sets a byte),
                         // the EEPROM's with the marker word in bytes 2 and 3
    int pages = 0;
};

// What every unit's record of a run shares.
struct RunRecord {
    std::string host;
    std::string station;
    std::optional<ImageRecord> flash;  // none with --no-flash
    ImageRecord eeprom;
};

// The run's shared record from its options and firmware: the host's name, the station
// (--station, else the host's name), and each image's file, hash and pages as they are sent.
RunRecord runRecord(const Options& options, const Firmware& firmware);

// One unit's record.
struct UnitRecord {
    std::string port;                 // as given, or as listed when found through a usb: pattern
    std::optional<PortInfo> adapter;  // what was known of the port's adapter when the unit answered
    std::string started;  // UTC, ISO 8601 with ms: the download's start (= ended if none)
    std::string ended;
    StationResult result;
};

// A unit's record, the fields of its --json result and of its --report line alike (JSON
// members without the braces): schema, tool {name, version}, host, station, port, adapter (when
// anything is known of it), started, ended, ok, restarts, refusals, timeouts, seconds, flash (but
// with --no-flash) and eeprom {file, sha256, pages}, then version when programmed or error when
// not.
std::string recordFields(const RunRecord& run, const UnitRecord& unit);
// An adapter as the record and --list-ports --json give it (members without the braces): vid,
// pid, serial, manufacturer, description, byId, byPath, each only where known.
std::string adapterFields(const PortInfo& adapter);
// The time as records give it: UTC, ISO 8601 with milliseconds and Z.
std::string recordTime(const QDateTime& time);

// --report FILE: one JSON line per unit's result, "time" then the record's fields. Each line is
// one write(2) to a file opened for appending, so that a line is never mixed with another's
// and a reader never sees half of one.
class ResultFile {
  public:
    // Opens for appending, creating it; throws std::runtime_error saying why it cannot.
    explicit ResultFile(std::string path);
    ~ResultFile();
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;

    // Appends one line of the record's fields. A path that no longer names the open file
    // (moved away, as log rotation does, or deleted) is opened anew first; a write that fails
    // or is cut short is undone, leaving no partial line, and sets error(). After a failure the
    // next record is tried all the same. Returns what the person watching should be told
    // (the file opened anew), once for each time it happens; none otherwise.
    std::optional<std::string> write(const std::string& fields);
    // Why a write failed ("Cannot write to FILE: reason"): the first such; none while none has.
    const std::optional<std::string>& error() const { return error_; }

  private:
    std::optional<std::string> reopenIfMoved();
    void fail(const std::string& reason);

    std::string path_;
    int fd_ = -1;
    std::optional<std::string> error_;
};

// Everything a run tells: one interface, a text form and a JSON form. Neither writes to a
// stream itself: the text form goes through the Console (the one class that knows the
// terminal), the JSON form through JsonEvents; messages for the person watching go to the
// Console in both. With `many`, several stations run at once and every line names its port.
class Report {
  public:
    Report(Console& console, bool many);
    virtual ~Report();

    void setResultFile(std::unique_ptr<ResultFile> file) { file_ = std::move(file); }
    // What every record of the run shares; set once the images are loaded.
    void setRunRecord(RunRecord run) { run_ = std::move(run); }
    // Where a port's adapter is looked up when its unit answers (none: nothing known of any).
    void setPortInfos(std::function<std::vector<PortInfo>()> infos) { infos_ = std::move(infos); }
    // The run tells every unit's result in a line of its own (--watch): a failure is not told
    // here as well.
    void setResultsTold(bool told) { resultsTold_ = told; }
    bool many() const { return many_; }

    void message(const std::string& line) { console_.message(line); }
    void trace(const std::string& port, char direction, ByteView bytes, std::uint64_t length = 0);
    void unexpected(const std::string& port, const std::string& line);
    // Not virtual: the forms add to it through foundUnit().
    void found(const std::string& port);
    virtual void absent(const std::string& port) { (void)port; }
    virtual void progress(const std::string& port, Memory memory, const std::string& status,
                          int percent) = 0;
    void result(const std::string& port, const StationResult& result);
    virtual void dryRun(const std::string& line) = 0;
    // --watch: the running line ("12 programmed, 1 failed, 2 ports waiting").
    virtual void watching(int waiting) { (void)waiting; }
    virtual void summary() {}  // the table of results, where the form has one
    virtual void done(int exitCode) { (void)exitCode; }

    int programmed() const { return programmed_; }
    int failed() const { return failed_; }
    // The first output that could not be written, in words; none while all could.
    std::optional<std::string> outputError() const;

  protected:
    virtual void foundUnit(const std::string& port) { (void)port; }
    virtual void showResult(const std::string& port, const StationResult& result,
                            const std::string& record) = 0;
    virtual std::optional<std::string> streamError() const { return console_.outputError(); }
    // A port as a line on the terminal shows it: escaped as file names are.
    static std::string shown(const std::string& port);

    Console& console_;
    bool many_;
    std::vector<std::pair<std::string, StationResult>> results_;

  private:
    void tellFailure(const std::string& port, const StationResult& result);

    std::unique_ptr<ResultFile> file_;
    RunRecord run_;
    std::function<std::vector<PortInfo>()> infos_;
    std::map<std::string, std::optional<PortInfo>> adapters_;  // port -> its unit's, when found
    bool resultsTold_ = false;
    QElapsedTimer clock_;  // trace time stamps
    int programmed_ = 0;
    int failed_ = 0;
};

class TextReport : public Report {
  public:
    using Report::Report;

    void progress(const std::string& port, Memory memory, const std::string& status,
                  int percent) override;
    void dryRun(const std::string& line) override { console_.result(line); }
    void watching(int waiting) override;
    void summary() override;

  private:
    void showResult(const std::string& port, const StationResult& result,
                    const std::string& record) override;
};

class JsonReport : public Report {
  public:
    JsonReport(Console& console, bool many, std::FILE* out = stdout);

    void absent(const std::string& port) override { events_.absent(port); }
    void progress(const std::string& port, Memory memory, const std::string& status,
                  int percent) override;
    void dryRun(const std::string& line) override { console_.message(line); }
    void done(int exitCode) override { events_.done(exitCode, programmed(), failed()); }

  private:
    void foundUnit(const std::string& port) override { events_.found(port); }
    void showResult(const std::string& port, const StationResult& result,
                    const std::string& record) override;
    std::optional<std::string> streamError() const override { return events_.error(); }

    JsonEvents events_;
};

// "Lost the connection to PORT: what" and the like name their port; the rest need it said.
bool namesItsPort(DownloadEnd outcome);

}  // namespace qx::cli
