/*
 * Builds each unit's JSON record from the run's shared fields and the unit's result, appends it as
 * one line to the --report file, and tells the run's progress and results on the terminal or as
 * JSON events. Report::found looks up and keeps the port's adapter when a unit answers.
 * Report::result later counts the outcome, builds the record with that adapter and a start time
 * derived from the result's seconds, and appends it through ResultFile. It then tells a failure
 * once and lets the text or JSON form show the result. ResultFile writes each line with a single
 * system write, opens the path anew if it was moved, and cuts a short write back to the earlier
 * size.
 */
#include "cli/Report.h"

#include <QByteArray>
#include <QDateTime>
#include <QSysInfo>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "cli/Messages.h"
#include "cli/PortIdentity.h"
#include "download/FilePath.h"
#include "download/HexImage.h"
#include "link/Text.h"

namespace qx::cli {

namespace {

// The system's words for an errno value; every failure reason below is built from it.
std::string reasonOf(int error) {
    return std::strerror(error);
}

// The report file through the system's own calls: a line must go out in one write, and a write
// cut short must be undone, neither of which a FILE* can promise.
int openForAppending(const std::string& path) {
#ifdef _WIN32
    // _O_BINARY stops newline translation, so the bytes written are exactly the line built;
    // _O_NOINHERIT keeps the handle from child processes.
    return ::_wopen(filePath(path).c_str(),
                    _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
#else
    // Read access only serves to see whether the last line is whole.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // A file that may be appended to but not read is opened write-only; endsWithNewline's read
    // then fails, and the last line is taken as whole.
    if (fd < 0 && errno == EACCES) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    return fd;
#endif
}

void closeFile(int fd) {
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
}

// The size of a regular file; -1 for anything else (a pipe, a terminal, /dev/null), which has
// no lines to mend or undo.
long long regularSize(int fd) {
#ifdef _WIN32
    struct _stat64 st;
    if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        return -1;
    }
#else
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
#endif
    return static_cast<long long>(st.st_size);
}

// False only when the last byte could be read and is not a line end (a line an earlier run
// left cut).
bool endsWithNewline(int fd, long long size) {
    // An empty file, or anything that is not a regular file (size -1), has no last line to mend.
    if (size <= 0) {
        return true;
    }
    char last = '\n';
#ifdef _WIN32
    if (::_lseeki64(fd, size - 1, SEEK_SET) < 0 || ::_read(fd, &last, 1) != 1) {
        return true;
    }
#else
    // pread leaves the offset alone, and with O_APPEND every write goes to the end anyway. A byte
    // that cannot be read counts as a line end, so no newline is added.
    if (::pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1) {
        return true;
    }
#endif
    return last == '\n';
}

// Retries only when a signal interrupts the call; a short count or -1 (errno set) is returned as
// is for ResultFile::write to handle.
long long writeOnce(int fd, const std::string& bytes) {
    long long written = 0;
    do {
#ifdef _WIN32
        written = ::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
        written = ::write(fd, bytes.data(), bytes.size());
#endif
    } while (written < 0 && errno == EINTR);
    return written;
}

// Used only to cut a partial line back to the size the file had before the write.
bool truncateTo(int fd, long long size) {
#ifdef _WIN32
    return ::_chsize_s(fd, size) == 0;
#else
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
#endif
}

// The path names another file than the one open, or none: moved away or deleted. On Windows
// a file opened this way cannot be moved or deleted while it is open.
bool pathMoved(const std::string& path, int fd) {
#ifdef _WIN32
    (void)path;
    (void)fd;
    return false;
#else
    struct stat open;
    struct stat named;
    // When the open file cannot be examined, it is kept rather than reopened.
    if (::fstat(fd, &open) != 0) {
        return false;
    }
    if (::stat(path.c_str(), &named) != 0) {
        // Only a path that no longer exists (or whose directory part is no longer a directory)
        // counts as moved; other errors, such as no permission, keep the open file.
        return errno == ENOENT || errno == ENOTDIR;
    }
    // The same device and inode means the path still names the open file; a file created anew
    // under the name after rotation differs.
    return named.st_dev != open.st_dev || named.st_ino != open.st_ino;
#endif
}

// A JSON array of strings; size() > 1 means an item already follows the "[", so commas go only
// between items, as in ["a","b"].
std::string jsonList(const std::vector<std::string>& items) {
    std::string list = "[";
    for (const std::string& item : items) {
        if (list.size() > 1) {
            list += ',';
        }
        list += jsonString(item);
    }
    return list + "]";
}

// For example {"file":"app.hex","sha256":"…","pages":12}.
std::string imageFields(const ImageRecord& image) {
    return "{\"file\":" + jsonString(image.file) + ",\"sha256\":" + jsonString(image.sha256) +
           ",\"pages\":" + std::to_string(image.pages) + "}";
}

}  // namespace

// The flash image is left unset when the firmware has none, and the record then omits "flash".
RunRecord runRecord(const Options& options, const Firmware& firmware) {
    RunRecord run;
    run.host = QSysInfo::machineHostName().toStdString();
    run.station = options.station.empty() ? run.host : options.station;
    const auto record = [](const FirmwareImage& image) {
        return ImageRecord{image.file, image.sha256, image.image.pages};
    };
    if (firmware.flash) {
        run.flash = record(*firmware.flash);
    }
    run.eeprom = record(firmware.eeprom);
    return run;
}

std::string recordTime(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

std::string adapterFields(const PortInfo& adapter) {
    std::string fields;
    const auto add = [&](const char* key, const std::string& value) {
        // The first member opens with a quote and each later one with a comma; when nothing is
        // known the result is empty.
        fields += (fields.empty() ? "\"" : ",\"") + std::string(key) + "\":" + value;
    };
    if (adapter.vendorId) {
        add("vid", jsonString(hexId(*adapter.vendorId)));
    }
    if (adapter.productId) {
        add("pid", jsonString(hexId(*adapter.productId)));
    }
    if (!adapter.serialNumber.empty()) {
        add("serial", jsonString(adapter.serialNumber));
    }
    if (!adapter.manufacturer.empty()) {
        add("manufacturer", jsonString(adapter.manufacturer));
    }
    if (!adapter.description.empty()) {
        add("description", jsonString(adapter.description));
    }
    if (!adapter.byId.empty()) {
        add("byId", jsonList(adapter.byId));
    }
    if (!adapter.byPath.empty()) {
        add("byPath", jsonList(adapter.byPath));
    }
    return fields;
}

bool namesItsPort(DownloadEnd outcome) {
    return outcome == DownloadEnd::Lost;
}

std::string recordFields(const RunRecord& run, const UnitRecord& unit) {
    const StationResult& result = unit.result;
    std::string fields =
        "\"schema\":" + std::to_string(kSchema) +
        ",\"tool\":{\"name\":\"qxbooter-cli\",\"version\":" + jsonString(kToolVersion) +
        "},\"host\":" + jsonString(run.host) + ",\"station\":" + jsonString(run.station) +
        ",\"port\":" + jsonString(unit.port);
    // The adapter member appears only when a lookup was made for the port and found an adapter
    // there; otherwise it is left out entirely.
    if (unit.adapter && unit.adapter->hasAdapter()) {
        fields += ",\"adapter\":{" + adapterFields(*unit.adapter) + "}";
    }
    fields += ",\"started\":" + jsonString(unit.started) + ",\"ended\":" + jsonString(unit.ended) +
              ",\"ok\":" + (result.ok() ? "true" : "false") +
              ",\"restarts\":" + std::to_string(result.restarts) +
              ",\"refusals\":" + std::to_string(result.refusals) +
              ",\"timeouts\":" + std::to_string(result.timeouts) +
              ",\"seconds\":" + fixed(result.seconds, 2);
    if (run.flash) {
        fields += ",\"flash\":" + imageFields(*run.flash);
    }
    fields += ",\"eeprom\":" + imageFields(run.eeprom);
    // A failure without error text still gets "error":"", so every record has exactly one of
    // version or error.
    if (result.ok()) {
        fields += ",\"version\":" + jsonString(versionNumber(result.version));
    } else {
        fields += ",\"error\":" + jsonString(result.error.value_or(std::string()));
    }
    return fields;
}

// --- ResultFile ---------------------------------------------------------------------------------

ResultFile::ResultFile(std::string path) : path_(std::move(path)) {
    // The file is opened once, at construction; failing here throws with errno's reason and the
    // path as shown.
    fd_ = openForAppending(path_);
    if (fd_ < 0) {
        throw std::runtime_error("--report: cannot open " + shownFileName(path_) + ": " +
                                 reasonOf(errno));
    }
}

ResultFile::~ResultFile() {
    if (fd_ >= 0) {
        closeFile(fd_);
    }
}

void ResultFile::fail(const std::string& reason) {
    // Only the first failure is kept, so error() keeps naming the write that first went wrong.
    if (!error_) {
        error_ = "Cannot write to " + shownFileName(path_) + ": " + reason;
    }
}

std::optional<std::string> ResultFile::reopenIfMoved() {
    if (!pathMoved(path_, fd_)) {
        return std::nullopt;
    }
    const int fd = openForAppending(path_);
    // The old descriptor stays open and keeps receiving records.
    if (fd < 0) {
        // The record still goes to the file that was moved, rather than nowhere.
        fail(reasonOf(errno));
        return std::nullopt;
    }
    // The old file is closed only once the new one is open, so there is never a moment with no
    // file.
    closeFile(fd_);
    fd_ = fd;
    return "--report: " + shownFileName(path_) + " was moved or deleted; writing to a new " +
           shownFileName(path_);
}

std::optional<std::string> ResultFile::write(const std::string& fields) {
    const std::optional<std::string> notice = reopenIfMoved();
    const std::string time = recordTime(QDateTime::currentDateTimeUtc());
    std::string line = "{\"time\":" + jsonString(time) + "," + fields + "}\n";
    // Taken before writing so that a short write can be cut back to it; -1 (not a regular file)
    // disables both mending and undoing.
    const long long before = regularSize(fd_);
    if (!endsWithNewline(fd_, before)) {
        line.insert(line.begin(), '\n');  // a cut line stays one bad line, not two records
    }
    errno = 0;
    const long long written = writeOnce(fd_, line);
    // Even a full write returns the notice, so a reopening is told exactly once.
    if (written == static_cast<long long>(line.size())) {
        return notice;
    }
    // For example, 40 of a 120-byte line gives "only 40 of 120 bytes could be written".
    const std::string reason = written < 0
                                   ? reasonOf(errno)
                                   : "only " + std::to_string(written) + " of " +
                                         std::to_string(line.size()) + " bytes could be written";
    // Only a short positive write to a regular file has anything to undo; when the truncation
    // itself fails, the reason says a partial line remains.
    if (written > 0 && before >= 0 && !truncateTo(fd_, before)) {
        fail(reason + "; a partial line was left (" + reasonOf(errno) + ")");
        return notice;
    }
    fail(reason);
    return notice;
}

// --- Report -------------------------------------------------------------------------------------

Report::Report(Console& console, bool many) : console_(console), many_(many) {
    // Trace stamps are seconds since the report was made.
    clock_.start();
}

Report::~Report() = default;

std::string Report::shown(const std::string& port) {
    return shownPort(port);
}

void Report::trace(const std::string& port, char direction, ByteView bytes, std::uint64_t length) {
    const std::string line =
        traceLine(static_cast<double>(clock_.nsecsElapsed()) / 1e9, direction, bytes, length);
    console_.trace(many_ ? shown(port) + " " + line : line);
}

void Report::unexpected(const std::string& port, const std::string& line) {
    if (many_) {
        console_.unexpected(line, shown(port));
    } else {
        console_.unexpected(line);
    }
}

void Report::found(const std::string& port) {
    console_.message("Found the instrument on " + shown(port));
    // The unit's adapter is the one on the port now, while it answers: it may be gone by the
    // end. A list that cannot be read leaves it unknown.
    std::optional<PortInfo> adapter;
    if (infos_) {
        try {
            // A listed port matches by its name or by the same identity, so another name for the
            // same device still finds its adapter; any exception leaves it unknown.
            const std::string identity = portIdentity(port);
            for (const PortInfo& info : infos_()) {
                if (info.name == port || portIdentity(info.name) == identity) {
                    adapter = info;
                    break;
                }
            }
        } catch (const std::exception&) {
        }
    }
    // A second unit on the same port (--watch) replaces the first unit's adapter.
    adapters_.insert_or_assign(port, std::move(adapter));
    foundUnit(port);
}

void Report::result(const std::string& port, const StationResult& result) {
    (result.ok() ? programmed_ : failed_) += 1;
    results_.emplace_back(port, result);
    const QDateTime ended = QDateTime::currentDateTimeUtc();
    const auto adapter = adapters_.find(port);
    // The start is derived back from the end: 12.3456 s rounds to 12346 ms before ended.
    const std::string record = recordFields(
        run_, UnitRecord{port, adapter != adapters_.end() ? adapter->second : std::nullopt,
                         recordTime(ended.addMSecs(-std::llround(result.seconds * 1000.0))),
                         recordTime(ended), result});
    if (file_) {
        // A notice that the file was opened anew goes out before the unit's failure or result is
        // shown.
        if (const std::optional<std::string> notice = file_->write(record)) {
            console_.message(*notice);
        }
    }
    tellFailure(port, result);
    showResult(port, result, record);
}

void Report::tellFailure(const std::string& port, const StationResult& result) {
    if (result.ok() || result.byRun || resultsTold_) {
        return;  // a run-wide end is told once, by the run
    }
    const std::string error = result.error.value_or(std::string());
    // With one port, or a lost connection whose message already names its port, the error stands
    // alone; otherwise it is prefixed "PORT: ".
    console_.message(!many_ || namesItsPort(result.outcome) ? error : shown(port) + ": " + error);
}

std::optional<std::string> Report::outputError() const {
    // The stream's error wins over the report file's when both failed.
    if (std::optional<std::string> error = streamError()) {
        return error;
    }
    return file_ ? file_->error() : std::nullopt;
}

// --- TextReport ---------------------------------------------------------------------------------

void TextReport::progress(const std::string& port, Memory, const std::string& status, int percent) {
    if (many_) {
        console_.portProgress(shown(port), status, percent);
    } else {
        console_.progress(status, percent);
    }
}

void TextReport::showResult(const std::string&, const StationResult& result, const std::string&) {
    // With several ports nothing is shown per unit here; summary() prints the table at the end.
    if (!many_ && result.ok()) {
        console_.result(versionText(result.version));
    }
}

// For example "12 programmed, 1 failed, 1 port waiting".
void TextReport::watching(int waiting) {
    console_.footer(std::to_string(programmed()) + " programmed, " + std::to_string(failed()) +
                    " failed, " + std::to_string(waiting) +
                    (waiting == 1 ? " port waiting" : " ports waiting"));
}

void TextReport::summary() {
    // A single-port run, or one with no results, prints no table.
    if (!many_ || results_.empty()) {
        return;
    }
    struct Row {
        std::string port, result, restarts, time;
    };
    std::vector<Row> rows{{"Port", "Result", "Restarts", "Time"}};
    for (const auto& [port, r] : results_) {
        rows.push_back({shown(port),
                        r.ok() ? versionText(r.version) : r.error.value_or(std::string()),
                        std::to_string(r.restarts), fixed(r.seconds, 2) + " s"});
    }
    // Column widths are display widths taken over every row, header included.
    std::size_t port = 0;
    std::size_t result = 0;
    std::size_t restarts = 0;
    for (const Row& row : rows) {
        port = std::max(port, displayWidth(row.port));
        result = std::max(result, displayWidth(row.result));
        restarts = std::max(restarts, displayWidth(row.restarts));
    }
    for (const Row& row : rows) {
        // Port and result are padded to their widest plus two, so with a widest port of 6 "COM3"
        // gets four spaces; restarts are right-aligned and the time is not padded.
        console_.result(row.port + std::string(port - displayWidth(row.port) + 2, ' ') +
                        row.result + std::string(result - displayWidth(row.result) + 2, ' ') +
                        std::string(restarts - displayWidth(row.restarts), ' ') + row.restarts +
                        "  " + row.time);
    }
}

// --- JsonReport ---------------------------------------------------------------------------------

JsonReport::JsonReport(Console& console, bool many, std::FILE* out)
    : Report(console, many), events_(out) {}

void JsonReport::progress(const std::string& port, Memory memory, const std::string&, int percent) {
    // The JSON form names the memory and drops the status text.
    events_.progress(port, memory == Memory::Flash ? "flash" : "eeprom", percent);
}

// The JSON result event carries the same fields as the --report line.
void JsonReport::showResult(const std::string&, const StationResult&, const std::string& record) {
    events_.result(record);
}

}  // namespace qx::cli
