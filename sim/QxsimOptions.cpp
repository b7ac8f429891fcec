#include "sim/QxsimOptions.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace qx::sim {

const char kQxsimVersion[] = "qxsim 3.0\n";

const char kQxsimUsage[] =
    "Usage: qxsim [OPTION]...\n"
    "Serve the simulated QX instrument on a new pseudo-terminal. The first line printed\n"
    "is the terminal's device path; open it as the instrument's serial port.\n"
    "\n"
    "The instrument starts in its application: it answers the probe byte N with IWRX and\n"
    "goes to its boot loader on Z. The boot loader takes the programming frames and\n"
    "answers each with A.\n"
    "\n"
    "Faults (probability per reply, 0 to 1; the first four together at most 1):\n"
    "  --refuse P            answer N: the page must be sent again\n"
    "  --silence P           answer nothing, as if the command was lost\n"
    "  --unexpected P        answer a line that is neither A nor N\n"
    "  --escaped P           answer A followed by escaped bytes (still an acknowledge)\n"
    "  --split P             deliver a reply in two pieces\n"
    "  --seed N              seed of the fault schedule (default 1)\n"
    "\n"
    "Timing:\n"
    "  --paced               take the time the real line and device take: 22 us per byte\n"
    "                        each way, plus the memory write times below\n"
    "  --flash-write-ms MS   time to write one flash page (default 9)\n"
    "  --eeprom-byte-ms MS   time to write one EEPROM byte (default 3.4)\n"
    "  --timing FILE         write to FILE, when qxsim ends, when each frame and each reply\n"
    "                        line crossed the terminal, to measure a client's delays (see\n"
    "                        below)\n"
    "\n"
    "Memories and ending:\n"
    "  --boot                start in the boot loader (no Z needed)\n"
    "  --flash-out FILE      write the flash memory to FILE when a download ends\n"
    "  --eeprom-out FILE     write the EEPROM memory to FILE when a download ends\n"
    "  --format ihex|bin     format of those files (default ihex)\n"
    "  --exit-after-download\n"
    "                        exit once a download has ended and the memories are written;\n"
    "                        exit status 3 if the instrument saw protocol violations\n"
    "  --close-after-bytes N\n"
    "                        close the terminal after N received bytes and exit, as when\n"
    "                        the adapter is unplugged\n"
    "  -h, --help            show this text\n"
    "  -v, --version         show the version\n"
    "\n"
    "A download has ended when the finish frame came after the last page written and the\n"
    "line then stayed quiet for 100 ms. SIGINT and SIGTERM also write the memories.\n"
    "Violations are printed on standard error when qxsim ends.\n"
    "\n"
    "The timing file has one line per event, in microseconds of the monotonic clock\n"
    "(CLOCK_MONOTONIC, so that other processes' time stamps compare):\n"
    "  frame N READ ARRIVED  boot loader frame number N (from 1) was complete: READ when its\n"
    "                        last byte was read from the terminal, ARRIVED when it reached\n"
    "                        the instrument (later than READ only with --paced)\n"
    "  reply XX WRITTEN      a reply line starting with byte XX (hex): WRITTEN just before\n"
    "                        its last byte was written to the terminal\n"
    "Exit status: 0 done, 1 system error, 2 bad usage, 3 violations seen.\n";

namespace {

// An option's value as given, for the option's setter.
struct Value {
    const char* option;
    const char* text;  // nullptr for an option without a value

    double number(double low, double high) const {
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(text, &end);
        if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high)) {
            char range[64];
            std::snprintf(range, sizeof range, "from %g to %g", low, high);
            throw UsageError(std::string("--") + option + ": '" + text + "' is not a number " +
                             range);
        }
        return value;
    }
};

struct OptionRule {
    const char* name;
    bool takesValue;
    void (*set)(QxsimOptions& o, const Value& v);
};

constexpr OptionRule kOptionRules[] = {
    {"refuse", true, [](QxsimOptions& o, const Value& v) { o.faults.refuse = v.number(0, 1); }},
    {"silence", true, [](QxsimOptions& o, const Value& v) { o.faults.silence = v.number(0, 1); }},
    {"unexpected", true,
     [](QxsimOptions& o, const Value& v) { o.faults.unexpected = v.number(0, 1); }},
    {"escaped", true,
     [](QxsimOptions& o, const Value& v) { o.faults.escapedTail = v.number(0, 1); }},
    {"split", true, [](QxsimOptions& o, const Value& v) { o.faults.split = v.number(0, 1); }},
    {"seed", true,
     [](QxsimOptions& o, const Value& v) {
         o.faults.seed = static_cast<std::uint32_t>(v.number(0, 4294967295.0));
     }},
    {"paced", false, [](QxsimOptions& o, const Value&) { o.paced = true; }},
    {"flash-write-ms", true,
     [](QxsimOptions& o, const Value& v) { o.flashWriteMs = v.number(0, 10000); }},
    {"eeprom-byte-ms", true,
     [](QxsimOptions& o, const Value& v) { o.eepromByteMs = v.number(0, 10000); }},
    {"boot", false, [](QxsimOptions& o, const Value&) { o.boot = true; }},
    {"flash-out", true, [](QxsimOptions& o, const Value& v) { o.flashOut = v.text; }},
    {"eeprom-out", true, [](QxsimOptions& o, const Value& v) { o.eepromOut = v.text; }},
    {"format", true,
     [](QxsimOptions& o, const Value& v) {
         if (std::strcmp(v.text, "ihex") == 0) {
             o.format = MemoryFormat::Ihex;
         } else if (std::strcmp(v.text, "bin") == 0) {
             o.format = MemoryFormat::Bin;
         } else {
             throw UsageError(std::string("--format: '") + v.text + "' is neither ihex nor bin");
         }
     }},
    {"exit-after-download", false,
     [](QxsimOptions& o, const Value&) { o.exitAfterDownload = true; }},
    {"close-after-bytes", true,
     [](QxsimOptions& o, const Value& v) {
         o.closeAfterBytes = static_cast<long long>(v.number(1, 1e15));
     }},
    {"timing", true, [](QxsimOptions& o, const Value& v) { o.timingOut = v.text; }},
    {"help", false, [](QxsimOptions& o, const Value&) { o.show = QxsimOptions::Show::Help; }},
    {"version", false, [](QxsimOptions& o, const Value&) { o.show = QxsimOptions::Show::Version; }},
};

constexpr int kFirstRule =
    256;  // getopt_long's value for kOptionRules[0]; above every short option

}  // namespace

QxsimOptions parseQxsimOptions(int argc, char** argv) {
    std::vector<option> longOptions;
    for (const OptionRule& s : kOptionRules) {
        longOptions.push_back({s.name, s.takesValue ? required_argument : no_argument, nullptr,
                               kFirstRule + static_cast<int>(longOptions.size())});
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});
    // The short options, -h and -v, as the other two programs take them.
    const auto rule = [](const char* name) {
        return std::find_if(std::begin(kOptionRules), std::end(kOptionRules),
                            [name](const OptionRule& s) { return std::strcmp(s.name, name) == 0; });
    };
    const OptionRule* const help = rule("help");
    const OptionRule* const version = rule("version");

    QxsimOptions o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hv", longOptions.data(), nullptr)) != -1) {
        const char* name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (c == ':') {
            throw UsageError(std::string(name) + " needs a value");
        }
        const OptionRule* given = c == 'h'          ? help
                                  : c == 'v'        ? version
                                  : c >= kFirstRule ? &kOptionRules[c - kFirstRule]
                                                    : nullptr;
        if (given == nullptr) {
            throw UsageError(std::string("unknown option ") + name);
        }
        given->set(o, {given->name, optarg});
        if (o.show != QxsimOptions::Show::Nothing) {
            return o;
        }
    }
    if (optind < argc) {
        throw UsageError(std::string("unexpected argument ") + argv[optind]);
    }
    const auto& f = o.faults;
    if (f.refuse + f.silence + f.unexpected + f.escapedTail > 1.0) {
        throw UsageError("--refuse, --silence, --unexpected and --escaped add up to more than 1");
    }
    return o;
}

}  // namespace qx::sim
