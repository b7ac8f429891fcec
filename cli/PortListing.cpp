/*
 * Formats the port list either as aligned text columns or as one JSON object per line. For text,
 * every row is built first so that each column's width is the widest display width in it; padding
 * is added afterwards.
 */
#include "cli/PortListing.h"

#include <algorithm>
#include <array>

#include "cli/Console.h"
#include "cli/Events.h"
#include "cli/Report.h"
#include "link/Text.h"

namespace qx::cli {

namespace {

// Joins with commas and gives "-" for an empty list: {"a","b"} gives "a,b".
std::string joinedLinks(const std::vector<std::string>& links) {
    std::string text;
    for (const std::string& link : links) {
        text += (text.empty() ? "" : ",") + link;
    }
    return text.empty() ? "-" : text;
}

std::string orDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

}  // namespace

std::string portListText(const std::vector<PortInfo>& ports) {
    constexpr std::size_t kColumns = 7;
    std::vector<std::array<std::string, kColumns>> rows;
    std::array<std::size_t, kColumns> widths{};
    for (const PortInfo& port : ports) {
        std::array<std::string, kColumns> row{port.name};
        if (port.hasAdapter()) {
            const bool ids = port.vendorId || port.productId;
            row[1] = orDash(port.description);
            row[2] = orDash(port.manufacturer);
            row[3] = ids ? (port.vendorId ? hexId(*port.vendorId) : std::string("????")) + ":" +
                               (port.productId ? hexId(*port.productId) : std::string("????"))
                         : "-";
            row[4] = orDash(port.serialNumber);
            row[5] = joinedLinks(port.byId);
            row[6] = joinedLinks(port.byPath);
        }
        for (std::size_t i = 0; i < kColumns; ++i) {
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
        rows.push_back(std::move(row));
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line = row[0];
        // orDash leaves no adapter column empty, so an empty description column means the port has
        // no adapter: only its name is printed.
        if (!row[1].empty()) {
            for (std::size_t i = 1; i < kColumns; ++i) {
                // Pads by the previous column's width less its cell's display width, plus two
                // spaces. With widths[0] = 10 and a 5-wide name, 7 spaces follow it.
                line += std::string(widths[i - 1] - displayWidth(row[i - 1]) + 2, ' ') + row[i];
            }
        }
        text += line + "\n";
    }
    return text;
}

std::string portListJson(const std::vector<PortInfo>& ports) {
    std::string text;
    for (const PortInfo& port : ports) {
        // Each port gets its own object ending in a newline, in the same shape as the --json
        // events.
        text += "{\"event\":\"port\",\"schema\":" + std::to_string(kSchema) +
                ",\"port\":" + jsonString(port.name);
        if (port.hasAdapter()) {
            text += ",\"adapter\":{" + adapterFields(port) + "}";
        }
        text += "}\n";
    }
    return text;
}

}  // namespace qx::cli
