// Many full downloads through the command line's whole path (options, discovery, download, the
// real serial layer) against qxsim on a pseudo-terminal, with random refusals, silences,
// unexpected lines, escaped acknowledges and split replies. Every run must program exactly the
// files and end with success, and the instrument must have seen no protocol violation.
//
// QX_SOAK_RUNS sets the number of downloads (default 3), QX_SOAK_SEED the first fault seed
// (default 1; run i uses seed + i), so a failing run can be repeated on its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/HexImage.h"
#include "testkit/ChildProcess.h"
#include "tests/soak/SoakSupport.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

using soak::environmentNumber;
using soak::Expected;
using soak::expectedMemories;
using soak::readFile;

// One download under faults drawn from seed; every other run also answers with escaped bytes.
void download(const fs::path& dir, unsigned seed, const Expected& expected) {
    const bool escaped = seed % 2 == 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + (escaped ? " with escaped acknowledges" : ""));
    fs::create_directories(dir);
    const fs::path flashOut = dir / "flash.bin";
    const fs::path eepromOut = dir / "eeprom.bin";
    fs::remove(flashOut);
    fs::remove(eepromOut);

    std::vector<std::string> simArgs{"--refuse",
                                     "0.05",
                                     "--silence",
                                     "0.01",
                                     "--unexpected",
                                     "0.01",
                                     "--split",
                                     "0.2",
                                     "--seed",
                                     std::to_string(seed),
                                     "--flash-out",
                                     flashOut.string(),
                                     "--eeprom-out",
                                     eepromOut.string(),
                                     "--format",
                                     "bin",
                                     "--exit-after-download"};
    if (escaped) {
        simArgs.insert(simArgs.end(), {"--escaped", "0.05"});
    }
    testkit::ChildOptions simOptions;
    simOptions.stderrFile = dir / "qxsim.err";
    simOptions.stdoutOnPipe = true;  // its first line is the device path
    testkit::ChildProcess sim(QXSIM_PATH, simArgs, simOptions);
    const std::string device = sim.firstLine();
    ASSERT_FALSE(device.empty()) << readFile(dir / "qxsim.err");

    // A retry limit no run of random faults comes near: every page must get through.
    testkit::ChildOptions cliOptions;
    cliOptions.stdoutFile = dir / "cli.out";
    cliOptions.stderrFile = dir / "cli.err";
    testkit::ChildProcess cli(
        QXBOOTER_CLI_PATH,
        {"--port", device, "--yes", "--flash", QX_SAMPLES "/QX.hex", "--eeprom",
         QX_SAMPLES "/QX.eep", "--max-retries", "1000", "--search-timeout", "30"},
        cliOptions);
    const int cliCode = cli.wait();
    const int simCode = sim.wait();

    EXPECT_EQ(cliCode, 0) << readFile(dir / "cli.err");
    EXPECT_EQ(readFile(dir / "cli.out"), "Version 3.0 Programmed\n");
    EXPECT_EQ(simCode, 0) << readFile(dir / "qxsim.err");  // 3: protocol violations
    EXPECT_TRUE(readFile(flashOut) == expected.flash) << "flash memory differs from QX.hex";
    EXPECT_TRUE(readFile(eepromOut) == expected.eeprom) << "EEPROM differs from QX.eep";
}

TEST(Soak, EveryDownloadUnderRandomFaultsProgramsExactlyTheFiles) {
    const long runs = environmentNumber("QX_SOAK_RUNS", 3);
    const long firstSeed = environmentNumber("QX_SOAK_SEED", 1);
    const Expected expected = expectedMemories();
    const fs::path dir = fs::temp_directory_path() / ("qx-soak-" + std::to_string(::getpid()));
    for (long i = 0; i < runs && !::testing::Test::HasFailure(); ++i) {
        download(dir, static_cast<unsigned>(firstSeed + i), expected);
    }
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(dir);  // kept after a failure, for its logs
    }
    RecordProperty("downloads", static_cast<int>(runs));
}

}  // namespace
}  // namespace qx
