#pragma once

#include <string>
#include <vector>

namespace qx::bench {

// The report's table: a row's label, then its cells in columns.
void row(const char* what, const std::vector<std::string>& cells);
// One number in a printf pattern ("%.1f ms").
std::string format(const char* pattern, double value);
std::string verdict(bool met);  // "met" or "MISSED"

}  // namespace qx::bench
