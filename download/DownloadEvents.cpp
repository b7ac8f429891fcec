#include "download/DownloadEvents.h"

#include <cmath>

namespace qx {

namespace {

std::string pageStatus(const PageInProgress& at) {
    return at.memory == Memory::Flash ? "Programming Flash" : "Programming EEPROM";
}

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

std::optional<std::string> statusOf(const DownloadEvent& event) {
    return std::visit(
        Overloaded{
            [](const event::Waiting&) -> std::optional<std::string> {
                return "Waiting for Device";
            },
            [](const event::PageStarted& e) -> std::optional<std::string> {
                return pageStatus(e.at);
            },
            [](const event::PageWriting& e) -> std::optional<std::string> {
                return pageStatus(e.at);
            },
            [](const event::Restarted& e) -> std::optional<std::string> {
                if (e.inRow < kRetryingSaidAfter) {
                    return std::nullopt;
                }
                return (e.cause == RestartCause::Refusal
                            ? "The instrument refused the page, retrying ("
                            : "No answer from the instrument, retrying (") +
                       std::to_string(e.inRow) + ")";
            },
            [](const event::Ended& e) -> std::optional<std::string> {
                switch (e.end) {
                    case DownloadEnd::Programmed:
                        return versionText(e.version);
                    case DownloadEnd::GaveUp:
                        return e.lastRestart == RestartCause::Refusal
                                   ? "The instrument refused the page; the download stopped"
                                   : "The instrument did not answer; the download stopped";
                    case DownloadEnd::Lost:
                        return "Connection lost";
                    case DownloadEnd::None:
                    case DownloadEnd::Interrupted:
                        break;
                }
                return std::nullopt;
            },
            [](const auto&) -> std::optional<std::string> { return std::nullopt; },
        },
        event);
}

Progress progressOf(const PageInProgress& at) {
    const double percent = at.pages > 0 ? at.page * 100.0 / at.pages : 0.0;
    return {percent, static_cast<int>(std::floor(percent + 0.5))};
}

std::string lostConnectionText(const std::string& port, const std::string& what) {
    return "Lost the connection to " + port + ": " + what;
}

std::string versionNumber(std::uint16_t firmwareVersion) {
    const unsigned n = firmwareVersion;
    if (n < 100) {
        return std::to_string(n / 10) + "." + std::to_string(n % 10);
    }
    // Two significant digits, halves rounded up; from 100 on that leaves no tenths.
    unsigned divisor = 1;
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
