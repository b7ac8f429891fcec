/*
 * Formats the report's table: a label padded to 38 columns, cells of 13 each, and numbers and
 * target verdicts turned into cell text.
 */
#include "bench/Table.h"

#include <cstdio>

namespace qx::bench {

void row(const char* what, const std::vector<std::string>& cells) {
    std::printf("%-38s", what);
    for (const std::string& c : cells) {
        std::printf(" %-13s", c.c_str());
    }
    std::printf("\n");
}

std::string format(const char* pattern, double value) {
    char text[64];
    // Longer text is cut at 63 characters.
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace qx::bench
