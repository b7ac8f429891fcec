#pragma once

#include <string>
#include <vector>

#include "link/Discovery.h"

namespace qx::cli {

// What tells two port names apart: the device they open, from the path each opens
// (devicePathFor: pts/0 and /dev//pts/0 are /dev/pts/0). Off Windows the device number of a
// character device (st_rdev), else the resolved path, else the path made absolute and normal (a
// missing device); on Windows the name as listed, case aside (COM3 is \\.\com3:
// windowsPortIdentity). Asked afresh each time: a symlink may have been pointed elsewhere since.
std::string portIdentity(const std::string& name);

// The names in order with every later name of a device already listed left out, each as the
// user knows it (userPortName: \\.\com3 is COM3 on Windows), which is the name a run's messages,
// events and records give it; a name is opened through devicePathFor all the same.
std::vector<std::string> distinctPorts(const std::vector<std::string>& names);

// A port, or the path it was opened by, as a line on the terminal names it: as the user knows
// it, escaped as file names are.
std::string shownPort(const std::string& name);

// Where the command line reads the system's serial ports from when none is named: the one
// place that chooses it, for both runs (a test replaces it with setSystemPorts).
PortLister systemPortLister();

}  // namespace qx::cli
