/*
 * Runs one benchmark download end to end. It starts qxsim, whose first output line is the device
 * to open, and runs the chosen client against it: a child process for Cli and Demo, or BareClient
 * in this process for Bare. It then waits for both and checks the exit codes and qxsim's written
 * memories against the images. Every child runs in the scratch folder with its output in NAME.out
 * and NAME.err, which the Failure messages quote. The timing and probe files are then cut into
 * words for Figures.
 */
#include "bench/Download.h"

#include <sched.h>

#include <fstream>
#include <iterator>

#include "bench/BareClient.h"
#include "bench/Failure.h"

namespace qx::bench {

namespace fs = std::filesystem;

namespace {

constexpr int kGuardMs = 120000;  // only against a hang

// The bare client runs here in this process, placed as asked for the length of the download.
void runBare(const std::string& device, const Images& images, int cpu) {
    // The bare client is pinned like the children. The earlier affinity is restored on both the
    // normal and the throwing path, so later runs in this process are not left on one CPU.
    cpu_set_t before;
    ::sched_getaffinity(0, sizeof before, &before);
    testkit::pinToCpu(cpu);
    try {
        BareClient(device).run(images);
    } catch (...) {
        ::sched_setaffinity(0, sizeof before, &before);
        throw;
    }
    ::sched_setaffinity(0, sizeof before, &before);
}

}  // namespace

const char* nameOf(Client client) {
    return client == Client::Cli ? "cli" : client == Client::Demo ? "demo" : "bare";
}

Words readWords(const fs::path& path) {
    Words lines;
    std::ifstream in(path);
    // A file that cannot be opened gives no lines. Words are cut at each single space: "a  b"
    // gives a, an empty word and b, while an empty line gives a line with no words.
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            words.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        lines.push_back(std::move(words));
    }
    return lines;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string, which download then treats as differing from any
    // non-empty image.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

testkit::ChildOptions inDir(const fs::path& dir, const std::string& name, bool outOnPipe,
                            std::vector<std::string> env, int cpu) {
    return {.stdoutFile = dir / (name + ".out"),
            .stderrFile = dir / (name + ".err"),
            .stdoutOnPipe = outOnPipe,
            .workDir = dir,
            .env = std::move(env),
            .cpu = cpu,
            .guardMs = kGuardMs};
}

Outcome download(const Paths& paths, const fs::path& dir, bool paced, Client client,
                 const Images& images, int cpu) {
    const fs::path flashOut = dir / "flash.bin";
    const fs::path eepromOut = dir / "eeprom.bin";
    const fs::path timing = dir / "timing.txt";
    const fs::path probe = dir / "probe.txt";
    // Outputs of an earlier run are removed first, so a download that writes nothing cannot pass
    // the comparison with stale files. Removing probe.txt also leaves Demo and Bare runs with an
    // empty probe.
    fs::remove(flashOut);
    fs::remove(eepromOut);
    fs::remove(probe);
    std::vector<std::string> simArgs{"--timing",        timing.string(), "--flash-out",
                                     flashOut.string(), "--eeprom-out",  eepromOut.string(),
                                     "--format",        "bin",           "--exit-after-download"};
    if (paced) {
        // Paced runs keep qxsim's pacing but set both the flash page and EEPROM byte write delays
        // to zero.
        simArgs.insert(simArgs.end(),
                       {"--paced", "--flash-write-ms", "0", "--eeprom-byte-ms", "0"});
    }
    testkit::ChildProcess qxsim(paths.qxsim, simArgs, inDir(dir, "qxsim", true, {}, cpu));
    // Only qxsim's standard output is on a pipe, so its first line, the device, can be read here.
    // An empty line means qxsim did not start, and its standard error is quoted.
    const std::string device = qxsim.firstLine();
    if (device.empty()) {
        throw Failure("qxsim did not start: " + readFile(dir / "qxsim.err"));
    }

    Outcome outcome;
    int code = 0;
    const std::string name = nameOf(client);
    if (client == Client::Cli) {
        testkit::ChildProcess cli(
            paths.cli, {"--port", device, "--yes", "--flash", "QX.hex", "--eeprom", "QX.eep"},
            inDir(dir, name, false, {"LD_PRELOAD=" + paths.probe, "QX_PROBE_OUT=" + probe.string()},
                  cpu));
        code = cli.wait(&outcome.usage);
    } else if (client == Client::Demo) {
        testkit::ChildProcess demo(paths.demo, {"--auto", device},
                                   inDir(dir, name, false, {"QT_QPA_PLATFORM=offscreen"}, cpu));
        code = demo.wait(&outcome.usage);
    } else {
        // The bare client has no exit code: code stays 0, and its faults arrive as a Failure
        // thrown from here.
        runBare(device, images, cpu);
    }
    // qxsim is waited for after the client, having been started with --exit-after-download.
    const int simCode = qxsim.wait();
    // The client's code is checked before qxsim's, so when both fail, the client's error is the
    // one reported.
    if (code != 0) {
        throw Failure(name + " ended with " + std::to_string(code) + ": " +
                      readFile(dir / (name + ".err")));
    }
    if (simCode != 0) {
        throw Failure("qxsim ended with " + std::to_string(simCode) + ": " +
                      readFile(dir / "qxsim.err"));
    }
    // EEPROM is compared with eepromWithMark, the very bytes BareClient sends as its EEPROM pages.
    if (readFile(flashOut) != images.flash || readFile(eepromOut) != images.eepromWithMark) {
        throw Failure("the instrument's memories differ from the images after the " + name +
                      " download");
    }
    outcome.timing = readWords(timing);
    outcome.probe = readWords(probe);
    return outcome;
}

}  // namespace qx::bench
