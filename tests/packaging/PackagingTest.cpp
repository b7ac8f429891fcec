// What the packages give a bench, read by the tools that read it on a real system: the station's
// unit by systemd-analyze and its command line by sh, the completion files by bash and zsh,
// against the options the programs really take.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

const fs::path kPackaging = QX_PACKAGING;
const fs::path kUnit = kPackaging / "systemd" / "qxbooter-station@.service";
const fs::path kBash = kPackaging / "completion" / "qxbooter.bash";
const fs::path kZsh = kPackaging / "completion" / "_qxbooter";

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}, const fs::path& dir = {}) {
    qx::testkit::ChildOptions options;
    options.stdoutOnPipe = true;
    options.stderrOnPipe = true;
    options.env = env;
    options.workDir = dir;
    options.guardMs = 30000;
    qx::testkit::ChildProcess child(program, args, options);
    Ran ran;
    ran.code = child.wait();
    ran.out = child.output();
    ran.err = child.errors();
    return ran;
}

std::string text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        found.push_back(line);
    }
    return found;
}

// The first of the names found on PATH, or "".
std::string tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "qxpackaging.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// --- The station's unit --------------------------------------------------------------------------

TEST(StationUnit, PassesSystemdAnalyzeVerify) {
    const std::string analyze = tool("systemd-analyze");
    if (analyze.empty()) {
        GTEST_SKIP() << "no systemd-analyze (scripts/deps.sh installs systemd)";
    }
    // The man page is the package's, not installed here; the package check verifies with it.
    const Ran r = run(analyze, {"verify", "--man=no", kUnit.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");  // a warning is a key systemd ignores
}

// The shell line systemd runs: its ExecStart with systemd's "$$" for a dollar undone, and the
// program where the test puts it.
std::string execStartScript(const std::string& program) {
    const std::string unit = text(kUnit);
    const std::string start = "\nExecStart=/bin/sh -c '";
    const auto from = unit.find(start);
    if (from == std::string::npos) {
        return {};
    }
    const auto begin = from + start.size();
    const auto end = unit.find("'\n", begin);
    std::string script = unit.substr(begin, end - begin);
    script = std::regex_replace(script, std::regex("\\$\\$"), "$");
    return std::regex_replace(script, std::regex("/usr/bin/qxbooter-cli"), program);
}

// The conf's names reach the program as options: each port its --port, a report path with a
// space one argument, the options split into words, the firmware folder its working directory;
// a conf that cannot work ends the service before the program starts, with the status that
// keeps it from being restarted.
TEST(StationUnit, TheConfBecomesTheCommandLine) {
    ScratchDir dir;
    const fs::path firmware = dir.path() / "firmware";
    fs::create_directories(firmware);
    const fs::path program = dir.path() / "program";
    std::ofstream(program) << "#!/bin/sh\npwd\nfor a; do echo \"$a\"; done\n";
    fs::permissions(program, fs::perms::owner_all);
    const std::string script = execStartScript(program.string());
    ASSERT_FALSE(script.empty());
    struct Case {
        const char* what;
        std::vector<std::string> env;
        int code;
        std::vector<std::string> out;  // the working directory, then the arguments
    };
    const std::string folder = "QX_FIRMWARE=" + firmware.string();
    const std::vector<Case> cases{
        {"two slots, a report, options",
         {folder, "QX_PORTS=/dev/serial/by-path/a-port0  /dev/qx-slot-1-1.2",
          "QX_REPORT=/var/log/qx booter/s.jsonl", "QX_OPTIONS=--max-retries 50 --trace"},
         0,
         {firmware.string(), "--watch", "--port", "/dev/serial/by-path/a-port0", "--port",
          "/dev/qx-slot-1-1.2", "--report", "/var/log/qx booter/s.jsonl", "--max-retries", "50",
          "--trace"}},
        {"the system's ports, no report", {folder}, 0, {firmware.string(), "--watch"}},
        {"empty values",
         {folder, "QX_PORTS=", "QX_REPORT=", "QX_OPTIONS="},
         0,
         {firmware.string(), "--watch"}},
        {"no firmware folder named", {"QX_PORTS=/dev/ttyUSB0"}, 2, {}},
        {"a firmware folder that is not there",
         {"QX_FIRMWARE=" + (dir.path() / "none").string()},
         1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran r = run("/bin/sh", {"-c", script}, c.env);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(lines(r.out), c.out);
    }
}

// The real program from the unit's line: the images come from the firmware folder.
TEST(StationUnit, ReadsTheImagesFromTheFirmwareFolder) {
    const Ran r = run("/bin/sh", {"-c", execStartScript(QXBOOTER_CLI_PATH)},
                      {"QX_FIRMWARE=" QX_SAMPLES, "QX_OPTIONS=--dry-run"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("QX.hex: "), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("QX.eep: "), std::string::npos) << r.out << r.err;
}

// The example conf sets what the unit reads, and nothing it does not.
TEST(StationUnit, TheExampleConfSetsTheNamesTheUnitReads) {
    std::set<std::string> set;
    for (const std::string& line : lines(text(kPackaging / "systemd" / "station.conf"))) {
        if (!line.empty() && line[0] != '#') {
            set.insert(line.substr(0, line.find('=')));
        }
    }
    std::set<std::string> read;
    const std::string unit = text(kUnit);
    const std::regex name("\\$\\$\\{?(QX_[A-Z]+)");
    for (auto it = std::sregex_iterator(unit.begin(), unit.end(), name);
         it != std::sregex_iterator(); ++it) {
        read.insert((*it)[1]);
    }
    EXPECT_EQ(set, read);
    EXPECT_EQ(read, (std::set<std::string>{"QX_FIRMWARE", "QX_OPTIONS", "QX_PORTS", "QX_REPORT"}));
}

// --- Shell completion ----------------------------------------------------------------------------

// The options a program's --help lists ("-p, --port <PORT>").
std::set<std::string> helpOptions(const std::string& program) {
    const Ran r = run(program, {"--help"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::set<std::string> options;
    const std::regex option("(^|[ ,])(--?[A-Za-z][A-Za-z-]*)");
    for (const std::string& line : lines(r.out)) {
        if (line.rfind("  -", 0) != 0) {
            continue;  // not an option's line
        }
        const std::string names = line.substr(0, line.find("  ", 2));
        for (auto it = std::sregex_iterator(names.begin(), names.end(), option);
             it != std::sregex_iterator(); ++it) {
            options.insert((*it)[2]);
        }
    }
    return options;
}

// The part of a completion file between two markers.
std::string part(const fs::path& file, const std::string& from, const std::string& to) {
    const std::string all = text(file);
    const auto begin = all.find(from);
    if (begin == std::string::npos) {
        return {};
    }
    return all.substr(begin, all.find(to, begin + from.size()) - begin);
}

bool mentions(const std::string& text, const std::string& option) {
    return std::regex_search(text, std::regex("(^|[^A-Za-z0-9-])" + option + "($|[^A-Za-z0-9-])"));
}

TEST(Completion, OffersEveryOptionTheProgramsList) {
    struct Program {
        const char* name;
        std::string path;
        std::string bash;
        std::string zsh;
    };
    const std::string zshHelp = part(kZsh, "local -a help", ")\n");
    std::vector<Program> programs{
        {"qxbooter-cli", QXBOOTER_CLI_PATH,
         part(kBash, "_qxbooter_cli()", "complete -F _qxbooter_cli"),
         zshHelp + part(kZsh, "qxbooter-cli)", ";;")},
    };
#ifdef QXBOOTER_PATH
    programs.push_back({"qxbooter", QXBOOTER_PATH, part(kBash, "_qxbooter()", "complete -F"),
                        zshHelp + part(kZsh, "    qxbooter)", ";;")});
#endif
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        const std::set<std::string> options = helpOptions(p.path);
        EXPECT_TRUE(options.count("--help") && options.count("--port"))
            << "the help's form changed";
        for (const std::string& option : options) {
            EXPECT_TRUE(mentions(p.bash, option)) << option << " is not in " << kBash;
            EXPECT_TRUE(mentions(p.zsh, option)) << option << " is not in " << kZsh;
        }
    }
}

TEST(Completion, BashLoadsItForBothPrograms) {
    const Ran r = run("/bin/bash",
                      {"-c", "source " + kBash.string() + " && complete -p qxbooter-cli qxbooter"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"complete -F _qxbooter_cli qxbooter-cli",
                                                      "complete -F _qxbooter qxbooter"}));
    EXPECT_EQ(r.err, "");
}

// What a line completes to on Tab, in a folder with images, another file and a folder.
struct Offer {
    const char* line;
    std::vector<std::string> offered;
};

// The same in bash and zsh: options, the images by their endings (and folders), any file for
// the report, nothing for a number.
const std::vector<Offer> kOffers{
    {"qxbooter-cli --wa", {"--watch"}},
    {"qxbooter-cli --se", {"--search-timeout", "--send-boot"}},
    {"qxbooter-cli -f ", {"QX.hex", "older"}},
    {"qxbooter-cli --flash QX.", {"QX.hex"}},
    {"qxbooter-cli -e ", {"QX.eep", "QX.hex", "older"}},
    {"qxbooter-cli --report n", {"notes.txt"}},
    {"qxbooter-cli --max-retries ", {}},
    {"qxbooter ", {"QX.eep", "QX.hex", "older"}},
    {"qxbooter --p", {"--port"}},
};

class CompletionIn : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* file : {"QX.hex", "QX.eep", "notes.txt"}) {
            std::ofstream(dir_.path() / file) << "";
        }
        fs::create_directory(dir_.path() / "older");
    }

    // Runs the shell's script with `line` (if any) after its arguments, in the folder, with the
    // program built here first on PATH (for its port list). The candidates, without empty lines.
    std::vector<std::string> offered(const std::string& shell, const std::vector<std::string>& args,
                                     const std::string& line = {}) {
        std::vector<std::string> all = args;
        if (!line.empty()) {
            all.push_back(line);
        }
        const std::string path = "PATH=" + fs::path(QXBOOTER_CLI_PATH).parent_path().string() +
                                 ":" + std::getenv("PATH");
        const Ran r = run(shell, all, {path}, dir_.path());
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<std::string> found = lines(r.out);
        found.erase(std::remove(found.begin(), found.end(), ""), found.end());
        return found;
    }

    // Every port the program lists, as its first column.
    static std::set<std::string> listedPorts() {
        std::set<std::string> listed;
        for (const std::string& line : lines(run(QXBOOTER_CLI_PATH, {"--list-ports"}).out)) {
            listed.insert(line.substr(0, line.find_first_of(" \t")));
        }
        return listed;
    }

    ScratchDir dir_;
};

// bash-completion loaded as an interactive shell has it; COMP_WORDS as bash splits the line at
// spaces, the last word the one completed.
TEST_F(CompletionIn, Bash) {
    const fs::path library = "/usr/share/bash-completion/bash_completion";
    if (!fs::exists(library)) {
        GTEST_SKIP() << "no bash-completion (scripts/deps.sh installs it)";
    }
    const std::vector<std::string> bash{
        "-c",
        "source " + library.string() + "; source " + kBash.string() +
            "; COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$1\";"
            " [[ $1 == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
            " f=$(complete -p \"${COMP_WORDS[0]}\" | awk '{ print $3 }'); COMPREPLY=();"
            " $f \"${COMP_WORDS[0]}\" \"${COMP_WORDS[COMP_CWORD]}\" "
            "\"${COMP_WORDS[COMP_CWORD-1]}\";"
            " printf '%s\\n' \"${COMPREPLY[@]}\" | sort",
        "bash"};
    for (const Offer& o : kOffers) {
        SCOPED_TRACE(o.line);
        EXPECT_EQ(offered("/bin/bash", bash, o.line), o.offered);
    }
    for (const char* line : {"qxbooter-cli -p ", "qxbooter --port "}) {
        SCOPED_TRACE(line);
        const std::vector<std::string> ports = offered("/bin/bash", bash, line);
        for (const std::string& port : listedPorts()) {
            EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end()) << port;
        }
    }
}

// An interactive zsh on a pseudo-terminal, as a user's: there the options also exclude each
// other as the program has them. One shell for all the lines.
TEST_F(CompletionIn, Zsh) {
    const std::string zsh = tool("zsh");
    if (zsh.empty()) {
        GTEST_SKIP() << "no zsh (scripts/deps.sh installs it)";
    }
    std::vector<Offer> offers = kOffers;
    offers.push_back({"qxbooter-cli --eeprom=", {"QX.eep", "QX.hex", "older"}});
    offers.push_back({"qxbooter-cli --watch --co", {}});
    offers.push_back({"qxbooter-cli --no-flash --fl", {}});
    std::vector<std::string> args{"-f", QX_TESTS "/zsh-complete.zsh", kZsh.parent_path().string()};
    for (const Offer& o : offers) {
        args.push_back(o.line);
    }
    const char* portLines[] = {"qxbooter-cli -p ", "qxbooter --port "};
    args.insert(args.end(), std::begin(portLines), std::end(portLines));
    const std::vector<std::string> out = offered(zsh, args);
    std::map<std::string, std::vector<std::string>> byLine;
    std::vector<std::string>* current = nullptr;
    for (const std::string& line : out) {
        if (line.rfind("== ", 0) == 0) {
            current = &byLine[line.substr(3)];
        } else if (current != nullptr) {
            current->push_back(line);
        }
    }
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.line);
        ASSERT_TRUE(byLine.count(o.line)) << "not completed";
        EXPECT_EQ(byLine[o.line], o.offered);
    }
    for (const char* line : portLines) {
        SCOPED_TRACE(line);
        const std::vector<std::string>& ports = byLine[line];
        for (const std::string& port : listedPorts()) {
            EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end()) << port;
        }
    }
}

TEST(Completion, ZshLoadsItForBothPrograms) {
    const std::string zsh = tool("zsh");
    if (zsh.empty()) {
        GTEST_SKIP() << "no zsh (scripts/deps.sh installs it)";
    }
    ScratchDir dir;
    const Ran syntax = run(zsh, {"-n", kZsh.string()});
    EXPECT_EQ(syntax.code, 0) << syntax.err;
    // compinit as a user's .zshrc runs it, with only this file's folder added to the path.
    const Ran r = run(zsh, {"-f", "-c",
                            "fpath=(" + kZsh.parent_path().string() +
                                " $fpath); autoload -U compinit; compinit -u -d " +
                                (dir.path() / "zcompdump").string() +
                                "; print -r -- $_comps[qxbooter-cli] $_comps[qxbooter]"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "_qxbooter _qxbooter\n") << r.err;
}

}  // namespace
