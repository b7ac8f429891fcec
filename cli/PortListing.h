#pragma once

#include <string>
#include <vector>

#include "link/PortMatch.h"

namespace qx::cli {

// --list-ports: one line a port, its name first (scripts read the first column), then, where
// anything is known of its adapter, aligned columns: description, manufacturer, VID:PID, serial
// number, by-id and by-path links ("-" for what is not known; several links joined by ",").
std::string portListText(const std::vector<PortInfo>& ports);

// --list-ports --json: one JSON object a line, as --json's events are: "event":"port", "schema",
// "port" (the name), and "adapter" (cli/Report.h adapterFields) when anything is known of it.
std::string portListJson(const std::vector<PortInfo>& ports);

}  // namespace qx::cli
