/*
 * Turns download events into the status words and progress numbers both programs show, and words
 * the firmware version and a lost port. statusOf returns nothing for events that leave the status
 * as it is.
 */
#include "download/DownloadEvents.h"

#include <cmath>

namespace qx {

std::string pageStatus(Memory memory) {
    return memory == Memory::Flash ? "Programming Flash" : "Programming EEPROM";
}

std::optional<std::string> statusOf(const DownloadEvent& event) {
    if (std::holds_alternative<event::Waiting>(event)) {
        return "Waiting for Device";
    }
    if (const auto* started = std::get_if<event::PageStarted>(&event)) {
        return pageStatus(started->at.memory);
    }
    if (const auto* writing = std::get_if<event::PageWriting>(&event)) {
        return pageStatus(writing->at.memory);
    }
    if (const auto* restarted = std::get_if<event::Restarted>(&event)) {
        // Early restarts stay silent: with kRetryingSaidAfter at 3, the third restart in a row is
        // the first to say "retrying (3)".
        if (restarted->inRow < kRetryingSaidAfter) {
            return std::nullopt;
        }
        return (restarted->cause == RestartCause::Refusal
                    ? "The instrument refused the page, retrying ("
                    : "No answer from the instrument, retrying (") +
               std::to_string(restarted->inRow) + ")";
    }
    const auto* ended = std::get_if<event::Ended>(&event);
    // Any event that is not an Ended lands on None and falls through to nothing.
    switch (ended != nullptr ? ended->end : DownloadEnd::None) {
        case DownloadEnd::Programmed:
            return versionText(ended->version);
        case DownloadEnd::GaveUp:
            return ended->lastRestart == RestartCause::Refusal
                       ? "The instrument refused the page; the download stopped"
                       : "The instrument did not answer; the download stopped";
        case DownloadEnd::Lost:
            return "Connection lost";
        case DownloadEnd::None:
        // An interrupted download leaves the status as it was; its owner says why.
        case DownloadEnd::Interrupted:
            break;
    }
    return std::nullopt;
}

Progress progressOf(const PageInProgress& at) {
    // No pages gives 0 rather than a division by zero. Page 1 of 3 gives 33.33 percent and a bar
    // of 33.
    const double percent = at.pages > 0 ? at.page * 100.0 / at.pages : 0.0;
    return {percent, static_cast<int>(std::floor(percent + 0.5))};
}

std::string lostConnectionText(const std::string& port, const std::string& what) {
    return "Lost the connection to " + port + ": " + what;
}

std::string versionNumber(std::uint16_t firmwareVersion) {
    const unsigned n = firmwareVersion;
    // Below 100 the word is tenths: 35 gives 3.5.
    if (n < 100) {
        return std::to_string(n / 10) + "." + std::to_string(n % 10);
    }
    // Two significant digits, halves rounded up; from 100 on that leaves no tenths.
    unsigned divisor = 1;
    // For 1234 the divisor grows to 100; rounding gives 1200, shown as 120.0. For 123 it grows to
    // 10, giving 120 and then 12.0.
    while (n / divisor >= 100) {
        divisor *= 10;
    }
    const unsigned rounded = (n + divisor / 2) / divisor * divisor;
    return std::to_string(rounded / 10) + ".0";
}

std::string versionText(std::uint16_t firmwareVersion) {
    return "Version " + versionNumber(firmwareVersion) + " Programmed";
}

}  // namespace qx
