/*
 * Builds the --json event lines. Each event's fields are put together as text, with strings
 * escaped by jsonString and numbers written by fixed whatever the locale. JsonEvents::line then
 * wraps them in braces, writes and flushes them. Progress is thinned for each port to one line per
 * phase and ten percent. The first write failure is kept as the error.
 */
#include "cli/Events.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "link/Text.h"

namespace qx::cli {

// Not printf: Qt sets the user's locale, where a decimal comma would break the JSON.
std::string fixed(double value, int decimals) {
    char text[64];
    // std::to_chars writes no terminator and does not follow the locale, so the string is built
    // from the bytes up to result.ptr: fixed(2.314, 2) gives "2.31".
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, result.ptr);
}

std::string jsonString(std::string_view text) {
    std::string quoted = "\"";
    char escape[8];
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Utf8Char> c = utf8At(text, at);
        const auto byte = static_cast<std::uint8_t>(text[at]);
        // A valid sequence of two or more bytes is copied whole; a one-byte character, or a byte
        // utf8At does not accept, falls through to the escapes below.
        if (c && c->length > 1) {
            quoted.append(text.substr(at, c->length));
            at += c->length;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(byte);
        } else if (byte == '\n') {
            quoted += "\\n";
        } else if (byte == '\r') {
            quoted += "\\r";
        } else if (byte == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte >= 0x7F) {
            // A control character, or a byte that is not UTF-8 read as Latin-1.
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += static_cast<char>(byte);
        }
        ++at;
    }
    return quoted + "\"";
}

JsonEvents::JsonEvents(std::FILE* out) : out_(out) {
#ifdef _WIN32
    // What was buffered in text mode is written before the descriptor turns binary, so every later
    // LF goes out with no CR.
    std::fflush(out_);
    ::_setmode(::_fileno(out_), _O_BINARY);
#endif
}

namespace {

// Every line begins with its event's name and the record's schema version.
std::string head(const char* event) {
    return std::string("\"event\":\"") + event + "\",\"schema\":" + std::to_string(kSchema);
}

}  // namespace

void JsonEvents::found(const std::string& port) {
    line(head("found") + ",\"port\":" + jsonString(port));
}

void JsonEvents::progress(const std::string& port, const std::string& phase, int percent) {
    // The percent is rounded down to its ten: 47 gives 40, and 100 stays 100.
    const int ten = percent / 10 * 10;
    auto& shown = shown_[port];
    // Only a change of phase or of ten prints a line; going back to an earlier phase counts as a
    // change.
    if (shown.first == phase && shown.second == ten) {
        return;
    }
    shown = {phase, ten};
    line(head("progress") + ",\"port\":" + jsonString(port) + ",\"phase\":" + jsonString(phase) +
         ",\"percent\":" + std::to_string(ten));
}

void JsonEvents::result(const std::string& record) {
    line("\"event\":\"result\"," + record);  // the record begins with its schema
}

void JsonEvents::done(int exitCode, int programmed, int failed) {
    line(head("done") + ",\"exit\":" + std::to_string(exitCode) +
         ",\"programmed\":" + std::to_string(programmed) + ",\"failed\":" + std::to_string(failed));
}

void JsonEvents::absent(const std::string& port) {
    line(head("absent") + ",\"port\":" + jsonString(port));
}

void JsonEvents::line(const std::string& fields) {
    // errno is cleared first, so a failure that sets none is reported as "write error" rather than
    // with a stale reason.
    errno = 0;
    if ((std::fprintf(out_, "{%s}\n", fields.c_str()) < 0 || std::fflush(out_) != 0) && !error_) {
        error_ = std::string("Cannot write to standard output: ") +
                 (errno != 0 ? std::strerror(errno) : "write error");
    }
}

}  // namespace qx::cli
