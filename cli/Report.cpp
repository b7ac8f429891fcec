#include "cli/Report.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "cli/Messages.h"
#include "download/FilePath.h"
#include "download/HexImage.h"

namespace qx::cli {

namespace {

std::string reasonOf(int error) {
    return std::strerror(error);
}

}  // namespace

bool namesItsPort(Outcome outcome) {
    return outcome == Outcome::Lost;
}

// --- ResultFile ---------------------------------------------------------------------------------

ResultFile::ResultFile(std::string path) : path_(std::move(path)) {
    file_ = openFile(path_, "a");
    if (file_ == nullptr) {
        throw std::runtime_error("--report: cannot open " + shownFileName(path_) + ": " +
                                 reasonOf(errno));
    }
}

ResultFile::~ResultFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void ResultFile::write(const std::string& port, const StationResult& result) {
    if (!error_.empty()) {
        return;  // said once; the run is ending
    }
    const std::string time =
        QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    const std::string line =
        "{\"time\":" + jsonString(time) + ",\"port\":" + jsonString(port) +
        ",\"ok\":" + (result.ok() ? "true" : "false") +
        ",\"version\":" + jsonString(versionNumber(result.version)) +
        ",\"retries\":" + fixed(result.retries, 1) + ",\"seconds\":" + fixed(result.seconds, 2) +
        ",\"error\":" + (result.ok() ? std::string("null") : jsonString(result.error)) + "}\n";
    errno = 0;
    if (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0) {
        error_ = "Cannot write to " + shownFileName(path_) + ": " + reasonOf(errno);
    }
}

// --- Report -------------------------------------------------------------------------------------

Report::Report(Console& console, bool many) : console_(console), many_(many) {
    clock_.start();
}

Report::~Report() = default;

std::string Report::shown(const std::string& port) {
    return shownFileName(port);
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
}

void Report::result(const std::string& port, const StationResult& result) {
    (result.ok() ? programmed_ : failed_) += 1;
    results_.emplace_back(port, result);
    if (file_) {
        file_->write(port, result);
    }
    tellFailure(port, result);
    showResult(port, result);
}

void Report::tellFailure(const std::string& port, const StationResult& result) {
    if (result.ok() || result.byRun) {
        return;  // a run-wide end is told once, by the run
    }
    console_.message(!many_ || namesItsPort(result.outcome) ? result.error
                                                            : shown(port) + ": " + result.error);
}

std::string Report::outputError() const {
    std::string error = streamError();
    if (error.empty() && file_) {
        error = file_->error();
    }
    return error;
}

// --- TextReport ---------------------------------------------------------------------------------

void TextReport::progress(const std::string& port, Memory, const std::string& status, int percent) {
    if (many_) {
        console_.portProgress(shown(port), status, percent);
    } else {
        console_.progress(status, percent);
    }
}

void TextReport::showResult(const std::string&, const StationResult& result) {
    if (!many_ && result.ok()) {
        console_.result(versionText(result.version));
    }
}

void TextReport::watching(int waiting) {
    console_.footer(std::to_string(programmed()) + " programmed, " + std::to_string(failed()) +
                    " failed, " + std::to_string(waiting) +
                    (waiting == 1 ? " port waiting" : " ports waiting"));
}

void TextReport::summary() {
    if (!many_ || results_.empty()) {
        return;
    }
    struct Row {
        std::string port, result, retries, time;
    };
    std::vector<Row> rows{{"Port", "Result", "Retries", "Time"}};
    for (const auto& [port, r] : results_) {
        rows.push_back({shown(port), r.ok() ? versionText(r.version) : r.error, fixed(r.retries, 1),
                        fixed(r.seconds, 2) + " s"});
    }
    std::size_t port = 0;
    std::size_t result = 0;
    std::size_t retries = 0;
    for (const Row& row : rows) {
        port = std::max(port, displayWidth(row.port));
        result = std::max(result, displayWidth(row.result));
        retries = std::max(retries, displayWidth(row.retries));
    }
    for (const Row& row : rows) {
        console_.result(row.port + std::string(port - displayWidth(row.port) + 2, ' ') +
                        row.result + std::string(result - displayWidth(row.result) + 2, ' ') +
                        std::string(retries - displayWidth(row.retries), ' ') + row.retries + "  " +
                        row.time);
    }
}

// --- JsonReport ---------------------------------------------------------------------------------

JsonReport::JsonReport(Console& console, bool many, std::FILE* out)
    : Report(console, many), events_(out) {}

void JsonReport::found(const std::string& port) {
    Report::found(port);
    events_.found(port);
}

void JsonReport::progress(const std::string& port, Memory memory, const std::string&, int percent) {
    events_.progress(port, memory == Memory::Flash ? "flash" : "eeprom", percent);
}

void JsonReport::showResult(const std::string& port, const StationResult& result) {
    if (result.ok()) {
        events_.programmed(port, versionNumber(result.version), result.retries, result.seconds);
    } else {
        events_.failed(port, result.error);
    }
}

}  // namespace qx::cli
