#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/Workload.h"
#include "testkit/ChildProcess.h"

namespace qx::bench {

// The programs the benchmark runs.
struct Paths {
    std::string qxsim;
    std::string cli;
    std::string demo;  // empty: built without the desktop program
    std::string probe;
};

enum class Client { Cli, Demo, Bare };

const char* nameOf(Client client);

// A file's lines, each cut into its words.
using Words = std::vector<std::vector<std::string>>;

struct Outcome {
    rusage usage{};  // the client's (Cli and Demo)
    Words timing;    // qxsim's
    Words probe;     // from inside qxbooter-cli
};

// One full download of the images (already in dir as QX.hex and QX.eep) from client to qxsim,
// paced at the wire rate or not; cpu >= 0: qxsim and the client both run on that CPU only.
// Checked: both ends exit with 0 and qxsim's memories equal the images; throws Failure.
Outcome download(const Paths& paths, const std::filesystem::path& dir, bool paced, Client client,
                 const Images& images, int cpu = -1);

// A child run in the scratch folder, its output and error in NAME.out and NAME.err there.
testkit::ChildOptions inDir(const std::filesystem::path& dir, const std::string& name,
                            bool outOnPipe, std::vector<std::string> env, int cpu);

std::string readFile(const std::filesystem::path& path);
// A file's lines, each cut into its words at the spaces.
Words readWords(const std::filesystem::path& path);

}  // namespace qx::bench
