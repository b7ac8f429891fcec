/*
 * Parses qxsim's command line and builds its --help text from the one `OptionRule` table.
 * `longOptions` gives each rule the getopt_long code `kFirstRule` plus its index, and
 * `shortOptions` collects the one-letter names. `ruleOf` maps whatever getopt_long returns back to
 * a rule, whose setter fills `QxsimOptions` from a `Value`. Parsing stops at the first --help or
 * --version. Otherwise, leftover arguments and fault probabilities adding up to more than 1 are
 * rejected after the loop.
 */
#include "sim/QxsimOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qx::sim {

// `QX_VERSION` must expand to a string literal, since it is joined to its neighbours by literal
// concatenation.
const char kQxsimVersion[] = "qxsim " QX_VERSION "\n";

namespace {

// An option's value as given, for the option's setter.
struct Value {
    const char* option;
    const char* text;  // nullptr for an option without a value

    // Accepts only a whole-string number. `errno` catches overflow, `end == text` catches no
    // digits, and `*end` catches trailing text such as "0.5x". The negated range test also rejects
    // NaN, which fails every comparison. Example: 1.5 with range 0 to 1 throws "is not a number
    // from 0 to 1".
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

// An option: what --help says of it and what it sets. The table is the only list of them; the
// parser and the help text are both made from it.
struct OptionRule {
    const char* name;
    const char* valueName;  // as --help shows the value; nullptr for a switch
    const char* help;       // its lines, as --help shows them
    void (*set)(QxsimOptions& o, const Value& v);
    const char* section = nullptr;  // the heading --help puts before it
    char shortName = 0;
};

// Order matters: a rule's index is its getopt_long code, and --help lists the rules in this order.
// Omitted trailing fields leave `section` null and `shortName` zero.
constexpr OptionRule kOptionRules[] = {
    {"refuse", "P", "answer N: the page must be sent again",
     [](QxsimOptions& o, const Value& v) { o.faults.refuse = v.number(0, 1); },
     "Faults (probability per reply, 0 to 1; the first four together at most 1):"},
    {"silence", "P", "answer nothing, as if the command was lost",
     [](QxsimOptions& o, const Value& v) { o.faults.silence = v.number(0, 1); }},
    {"unexpected", "P", "answer a line that is neither A nor N",
     [](QxsimOptions& o, const Value& v) { o.faults.unexpected = v.number(0, 1); }},
    {"escaped", "P", "answer A followed by escaped bytes (still an acknowledge)",
     [](QxsimOptions& o, const Value& v) { o.faults.escapedTail = v.number(0, 1); }},
    {"split", "P", "deliver a reply in two pieces",
     [](QxsimOptions& o, const Value& v) { o.faults.split = v.number(0, 1); }},
    {"seed", "N", "seed of the fault schedule (default 1)",
     [](QxsimOptions& o, const Value& v) {
         // The upper bound is the largest 32-bit unsigned value, so the cast cannot overflow. A
         // fraction is truncated: 2.7 seeds with 2.
         o.faults.seed = static_cast<std::uint32_t>(v.number(0, 4294967295.0));
     }},
    {"paced", nullptr,
     "take the time the real line and device take: 22 us per byte\n"
     "each way, plus the memory write times below",
     [](QxsimOptions& o, const Value&) { o.paced = true; }, "Timing:"},
    {"flash-write-ms", "MS", "time to write one flash page (default 9)",
     [](QxsimOptions& o, const Value& v) { o.flashWriteMs = v.number(0, 10000); }},
    {"eeprom-byte-ms", "MS", "time to write one EEPROM byte (default 3.4)",
     [](QxsimOptions& o, const Value& v) { o.eepromByteMs = v.number(0, 10000); }},
    {"timing", "FILE",
     "write to FILE, when qxsim ends, when each frame and each reply\n"
     "line crossed the terminal, to measure a client's delays (see\n"
     "below)",
     [](QxsimOptions& o, const Value& v) { o.timingOut = v.text; }},
    {"boot", nullptr, "start in the boot loader (no Z needed)",
     [](QxsimOptions& o, const Value&) { o.boot = true; }, "Memories and ending:"},
    {"flash-out", "FILE", "write the flash memory to FILE when a download ends",
     [](QxsimOptions& o, const Value& v) { o.flashOut = v.text; }},
    {"eeprom-out", "FILE", "write the EEPROM memory to FILE when a download ends",
     [](QxsimOptions& o, const Value& v) { o.eepromOut = v.text; }},
    {"format", "ihex|bin", "format of those files (default ihex)",
     [](QxsimOptions& o, const Value& v) {
         // The comparison is exact and case-sensitive, so "IHEX" is rejected.
         if (std::strcmp(v.text, "ihex") == 0) {
             o.format = MemoryFormat::Ihex;
         } else if (std::strcmp(v.text, "bin") == 0) {
             o.format = MemoryFormat::Bin;
         } else {
             throw UsageError(std::string("--format: '") + v.text + "' is neither ihex nor bin");
         }
     }},
    {"exit-after-download", nullptr,
     "exit once a download has ended and the memories are written;\n"
     "exit status 3 if the instrument saw protocol violations",
     [](QxsimOptions& o, const Value&) { o.exitAfterDownload = true; }},
    {"close-after-bytes", "N",
     "close the terminal after N received bytes and exit, as when\n"
     "the adapter is unplugged",
     [](QxsimOptions& o, const Value& v) {
         // The lower bound of 1 means a count of zero is refused. The value is truncated, so 10.9
         // closes after 10 bytes.
         o.closeAfterBytes = static_cast<long long>(v.number(1, 1e15));
     }},
    // -h and -v as the other two programs take them.
    {"help", nullptr, "show this text",
     [](QxsimOptions& o, const Value&) { o.show = QxsimOptions::Show::Help; }, nullptr, 'h'},
    {"version", nullptr, "show the version",
     [](QxsimOptions& o, const Value&) { o.show = QxsimOptions::Show::Version; }, nullptr, 'v'},
};

constexpr int kFirstRule =
    256;  // getopt_long's value for kOptionRules[0]; above every short option

const char kPrologue[] =
    "Usage: qxsim [OPTION]...\n"
    "Serve the simulated QX instrument on a new pseudo-terminal. The first line printed\n"
    "is the terminal's device path; open it as the instrument's serial port.\n"
    "\n"
    "The instrument starts in its application: it answers the probe byte N with IWRX and\n"
    "goes to its boot loader on Z. The boot loader takes the programming frames and\n"
    "answers each with A.\n";

const char kEpilogue[] =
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

// Where the help column starts; a longer option takes a line of its own.
constexpr std::size_t kHelpColumn = 24;

// The option column is padded out to `kHelpColumn` when at least two spaces remain; otherwise the
// help starts on the next line. Example: "  --seed N" is 10 characters and gets 14 spaces, while "
// --exit-after-download" (23) takes a line of its own. Each newline in the help is followed by the
// indent, so continuation lines align.
std::string usageLines(const OptionRule& rule) {
    std::string option = "  ";
    if (rule.shortName != 0) {
        option += std::string("-") + rule.shortName + ", ";
    }
    option += std::string("--") + rule.name;
    if (rule.valueName != nullptr) {
        option += std::string(" ") + rule.valueName;
    }
    std::string text = option.size() + 2 <= kHelpColumn
                           ? option + std::string(kHelpColumn - option.size(), ' ')
                           : option + "\n" + std::string(kHelpColumn, ' ');
    for (const char* c = rule.help; *c != '\0'; ++c) {
        text += *c;
        if (*c == '\n') {
            text += std::string(kHelpColumn, ' ');
        }
    }
    return text + "\n";
}

std::vector<option> longOptions() {
    std::vector<option> longs;
    for (const OptionRule& s : kOptionRules) {
        // The code uses `longs.size()` before the push, which is the rule's own index.
        longs.push_back({s.name, s.valueName != nullptr ? required_argument : no_argument, nullptr,
                         kFirstRule + static_cast<int>(longs.size())});
    }
    // getopt_long needs this zeroed entry to find the end of the array.
    longs.push_back({nullptr, 0, nullptr, 0});
    return longs;
}

std::string shortOptions() {
    std::string shorts = ":";  // a missing value told apart from an unknown option
    for (const OptionRule& s : kOptionRules) {
        if (s.shortName != 0) {
            shorts += s.shortName;
        }
    }
    return shorts;
}

// The rule getopt_long's answer stands for; nullptr for an option qxsim does not take.
const OptionRule* ruleOf(int c) {
    // Codes at or above `kFirstRule` come only from the long options built above, so the index
    // stays within the table. The '?' and ':' answers fall below it.
    if (c >= kFirstRule) {
        return &kOptionRules[c - kFirstRule];
    }
    for (const OptionRule& rule : kOptionRules) {
        if (rule.shortName != 0 && rule.shortName == c) {
            return &rule;
        }
    }
    return nullptr;
}

}  // namespace

QxsimOptions parseQxsimOptions(int argc, char** argv) {
    const std::vector<option> longs = longOptions();
    const std::string shorts = shortOptions();
    QxsimOptions o;
    // Silences getopt's own messages, so every error reaches the caller as a `UsageError`.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        // Names the option in the error messages below. For a missing value or an unknown long
        // option, it is the argument just passed over.
        const char* name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (c == ':') {
            throw UsageError(std::string(name) + " needs a value");
        }
        const OptionRule* given = ruleOf(c);
        if (given == nullptr) {
            throw UsageError(std::string("unknown option ") + name);
        }
        // `optarg` is null for a switch; only the setters of rules with a value read `v.text`.
        given->set(o, {given->name, optarg});
        // --help or --version returns at once, so later options are neither set nor checked, and
        // the sum check below is skipped.
        if (o.show != QxsimOptions::Show::Nothing) {
            return o;
        }
    }
    // With no leading '+' or '-' in the short options, GNU getopt_long moves non-option words to
    // the end, so a stray word anywhere on the line is caught here.
    if (optind < argc) {
        throw UsageError(std::string("unexpected argument ") + argv[optind]);
    }
    const auto& f = o.faults;
    // Each value is already between 0 and 1. The sum is checked because `drawFault` takes all four
    // from one draw: refuse 0.6 and silence 0.6 would leave silence only 0.4 and the others
    // nothing.
    if (f.refuse + f.silence + f.unexpected + f.escapedTail > 1.0) {
        throw UsageError("--refuse, --silence, --unexpected and --escaped add up to more than 1");
    }
    return o;
}

// A heading goes before the rule that carries it and covers that rule and the ones after it, up to
// the next heading.
std::string qxsimUsage() {
    std::string text = kPrologue;
    for (const OptionRule& rule : kOptionRules) {
        if (rule.section != nullptr) {
            text += std::string("\n") + rule.section + "\n";
        }
        text += usageLines(rule);
    }
    return text + kEpilogue;
}

}  // namespace qx::sim
