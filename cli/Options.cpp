#include "cli/Options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <algorithm>
#include <cmath>

#include "cli/Messages.h"
#include "cli/PortIdentity.h"
#include "download/HexImage.h"
#include "link/PortMatch.h"

namespace qx::cli {

namespace {

// The parser sees each argument's bytes one for one as Latin-1 characters: the option names
// are ASCII either way, and a value comes back as exactly the bytes given, so a file name
// that is not valid UTF-8 still names its file.
QString fromBytes(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string toBytes(const QString& text) {
    return text.toLatin1().toStdString();
}

// An argument as a message shows it.
std::string shown(const QString& text) {
    return shownFileName(toBytes(text));
}

const std::string kVersionText = std::string("qxbooter-cli ") + kToolVersion;

const char kDescription[] =
    "Updates the firmware of the QX instrument over a serial line: finds the instrument,\n"
    "then sends the flash and EEPROM HEX images page by page.\n"
    "\n"
    "Exit status: 0 programmed, 1 file error, 2 usage error, 3 instrument not found,\n"
    "4 transfer failed (port lost, retries exhausted, interrupted), 5 output error (standard\n"
    "output or the --report file could not be written; the downloads under way still finish).\n"
    "\n"
    "With --all, every instrument found is programmed at the same time; the exit status is 0\n"
    "when all of them were programmed and 4 when any of them failed. With --watch, the same\n"
    "holds for every unit programmed until %1.\n"
    "\n"
    "Each unit's record (the --json result event, the --report line) has: port; ok (true when\n"
    "programmed); restarts (pages sent again from their start, whatever the cause), refusals and\n"
    "timeouts (of those, the ones the instrument refused and the ones it left unanswered for\n"
    "200 ms), whole numbers; seconds (the download's time, 0 when none began); version (of the\n"
    "firmware sent) only when programmed; error (why not, in words) only when not. A --report\n"
    "line starts with time (UTC). Besides: schema (1), tool, host, station, the adapter's USB\n"
    "ids and serial number where known, started and ended (UTC), and flash and eeprom (file,\n"
    "SHA-256 of the pages sent, pages). Every JSON line has schema; the JSON Schema is\n"
    "qxbooter-record.schema.json in the package's documentation.\n"
    "\n"
    "A port may be given by its USB adapter: usb:VID:PID, usb:VID:PID:SERIAL or usb::SERIAL\n"
    "(hex ids as --list-ports shows them) stands for every port whose adapter has them.";

// Whole numbers in decimal, or in hexadecimal with 0x.
long long wholeNumber(const QString& option, const QString& text, long long low, long long high) {
    bool ok = false;
    const QString t = text.trimmed();
    const long long value = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                                ? t.mid(2).toLongLong(&ok, 16)
                                : t.toLongLong(&ok, 10);
    if (!ok || value < low || value > high) {
        throw UsageError("--" + option.toStdString() + ": '" + shown(text) +
                         "' is not a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return value;
}

int seconds(const QString& option, const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    // Beyond a few weeks a time-out means "for ever" in all but name; keep it in an int of ms.
    constexpr double kLongest = 2000000.0;
    if (!ok || !std::isfinite(value) || value < 0 || value > kLongest) {
        throw UsageError("--" + option.toStdString() + ": '" + shown(text) +
                         "' is not a number of seconds from 0 to 2000000");
    }
    const int ms = static_cast<int>(std::lround(value * 1000.0));
    return value > 0 && ms == 0 ? 1 : ms;
}

// One option as the line gave it, for what the option sets: its value, and which other options
// were given, for the rules that join two of them.
class Given {
  public:
    Given(const QCommandLineParser& parser, const char* option, const QString& value)
        : parser_(parser), option_(option), value_(value) {}

    bool has(const char* option) const { return parser_.isSet(QString::fromLatin1(option)); }
    std::string bytes() const { return toBytes(value_); }
    long long wholeNumber(long long low, long long high) const {
        return cli::wholeNumber(QString::fromLatin1(option_), value_, low, high);
    }
    int seconds() const { return cli::seconds(QString::fromLatin1(option_), value_); }

  private:
    const QCommandLineParser& parser_;
    const char* option_;
    QString value_;
};

// An option of the command line: what --help says of it and what it sets. The table below is the
// only list of them; the parser and the help text are both made from it.
struct OptionSpec {
    const char* name;                 // the long name
    const char* shortName = nullptr;  // one letter, or none
    const char* valueName = nullptr;  // what --help calls its value; none: a switch
    QString help;
    Action action = Action::Run;    // Help, Version, ListPorts: asked for instead of a run
    bool Options::*flag = nullptr;  // a switch that sets just this
    // What a value (or a switch) sets; may throw UsageError. Called in the table's order, so a
    // rule that joins two options is checked where the later of them stands.
    void (*set)(Options&, const Given&) = nullptr;
    bool repeatable = false;  // every value in turn; otherwise only the last one given
};

void setPort(Options& o, const Given& g) {
    const std::string name = g.bytes();
    if (name.empty()) {
        throw UsageError("--port needs a port name");
    }
    if (isUsbPattern(name)) {
        try {
            parseUsbPattern(name);
        } catch (const PatternError& e) {
            throw UsageError(std::string("--port: ") + e.what());
        }
    }
    o.ports.push_back(name);
}

void setFlash(Options& o, const Given& g) {
    if (g.has("no-flash")) {
        throw UsageError("--flash and --no-flash exclude each other");
    }
    o.flashFile = g.bytes();
    if (o.flashFile.empty()) {
        throw UsageError("a HEX file name must not be empty");
    }
}

void setNoFlash(Options& o, const Given&) {
    o.withFlash = false;
    o.flashFile.clear();
}

void setEeprom(Options& o, const Given& g) {
    o.eepromFile = g.bytes();
    if (o.eepromFile.empty()) {
        throw UsageError("a HEX file name must not be empty");
    }
}

void setMarker(Options& o, const Given& g) {
    o.marker = static_cast<std::uint16_t>(g.wholeNumber(0, 65535));
}

void setSearchTimeout(Options& o, const Given& g) {
    o.searchTimeoutMs = g.seconds();
}

void setMaxRetries(Options& o, const Given& g) {
    o.maxRetries = static_cast<int>(g.wholeNumber(1, 1000000));
}

void setCount(Options& o, const Given& g) {
    // Before --count's need of --all: --watch implies --all, the clash is with --watch.
    if (g.has("watch")) {
        throw UsageError(
            "--count and --watch exclude each other: --watch programs every unit that appears, "
            "however many, until stopped");
    }
    if (!g.has("all")) {
        throw UsageError("--count needs --all");
    }
    o.count = static_cast<int>(g.wholeNumber(1, 1000000));
    const std::size_t distinct = distinctPorts(o.ports).size();
    // A usb: pattern may stand for any number of ports.
    const bool patterns = std::any_of(o.ports.begin(), o.ports.end(),
                                      [](const std::string& p) { return isUsbPattern(p); });
    if (!o.ports.empty() && !patterns && static_cast<std::size_t>(o.count) > distinct) {
        throw UsageError("--count " + std::to_string(o.count) + " is more than the " +
                         std::to_string(distinct) + " distinct ports given with --port");
    }
}

void setWatch(Options& o, const Given& g) {
    if (g.has("search-timeout")) {
        throw UsageError(
            "--search-timeout and --watch exclude each other: --watch searches until stopped");
    }
    o.watch = true;
    o.all = true;
    o.yes = true;  // the operator plugs each unit in reset
}

void setReport(Options& o, const Given& g) {
    o.reportFile = g.bytes();
    if (o.reportFile.empty()) {
        throw UsageError("--report needs a file name");
    }
}

void setStation(Options& o, const Given& g) {
    o.station = g.bytes();
    if (o.station.empty()) {
        throw UsageError("--station needs a name");
    }
}

// In the order --help lists them.
const std::vector<OptionSpec>& optionSpecs() {
    static const std::vector<OptionSpec> specs{
        // Not Qt's help option: it also offers --help-all, whose only addition is Qt's QML
        // debugger option, which this program neither has nor accepts, and whose text only
        // QCommandLineParser::process() prints, exiting on its own. So --help-all is unknown.
        {.name = "help",
         .shortName = "h",
         .help = QStringLiteral("Displays help on commandline options."),
         .action = Action::Help},
        {.name = "version",
         .shortName = "v",
         .help = QStringLiteral("Displays version information."),
         .action = Action::Version},
        {.name = "port",
         .shortName = "p",
         .valueName = "PORT",
         .help = QStringLiteral(
             "Probe this port, or every port whose USB adapter matches usb:VID:PID[:SERIAL] or "
             "usb::SERIAL; repeatable, probed in the order given (default: the system's serial "
             "ports)."),
         .set = setPort,
         .repeatable = true},
        {.name = "flash",
         .shortName = "f",
         .valueName = "FILE",
         .help = QStringLiteral("Flash HEX file (default QX.hex)."),
         .set = setFlash},
        {.name = "no-flash", .help = QStringLiteral("Program the EEPROM only."), .set = setNoFlash},
        {.name = "eeprom",
         .shortName = "e",
         .valueName = "FILE",
         .help = QStringLiteral("EEPROM HEX file (default QX.eep)."),
         .set = setEeprom},
        {.name = "marker",
         .valueName = "N",
         .help = QStringLiteral(
             "Marker word for EEPROM bytes 2 and 3 (default 1; 0 keeps the file's bytes)."),
         .set = setMarker},
        {.name = "send-boot",
         .help = QStringLiteral("Start with the boot entry sequence."),
         .flag = &Options::sendBoot},
        {.name = "yes",
         .shortName = "y",
         .help = QStringLiteral("Do not wait for the reset prompt."),
         .flag = &Options::yes},
        {.name = "dry-run",
         .help =
             QStringLiteral("Load and check both files, print what would be sent, touch no port."),
         .flag = &Options::dryRun},
        {.name = "list-ports",
         .help = QStringLiteral(
             "Print the serial ports found, one a line with what is known of each (description, "
             "manufacturer, VID:PID, serial number, by-id and by-path links; with --json a JSON "
             "object a line), and exit."),
         .action = Action::ListPorts},
        {.name = "search-timeout",
         .valueName = "S",
         .help = QStringLiteral(
             "Give up finding the instrument after S seconds (default 30; 0 waits for ever)."),
         .set = setSearchTimeout},
        {.name = "max-retries",
         .valueName = "N",
         .help = QStringLiteral("Give up after N restarts of one page in a row (default %1).")
                     .arg(DownloadMachine::kMaxRestartsInRow),
         .set = setMaxRetries},
        {.name = "trace",
         .help = QStringLiteral(
             "Log every frame sent and every reply line, time-stamped, in hex, to stderr."),
         .flag = &Options::trace},
        {.name = "all",
         .help = QStringLiteral("Program every instrument that answers in the search, all at "
                                "once, not only the first."),
         .flag = &Options::all},
        {.name = "count",
         .valueName = "N",
         .help = QStringLiteral("With --all: keep searching until N instruments have answered."),
         .set = setCount},
        {.name = "json",
         .help = QStringLiteral(
             "Print events as JSON objects, one a line, on standard output, for scripts."),
         .flag = &Options::json},
        {.name = "watch",
         .help = QStringLiteral("Program every instrument that appears on the ports, each unit "
                                "once, until %1 (implies --all and --yes).")
                     .arg(QLatin1String(kStopWords)),
         .set = setWatch},
        {.name = "report",
         .valueName = "FILE",
         .help =
             QStringLiteral("Append a JSON line for each unit's result to FILE, for traceability."),
         .set = setReport},
        {.name = "station",
         .valueName = "NAME",
         .help = QStringLiteral("Name the station in every record (default: the host's name)."),
         .set = setStation},
    };
    return specs;
}

QStringList namesOf(const OptionSpec& spec) {
    QStringList names;
#ifdef _WIN32
    if (spec.action == Action::Help) {
        names << QStringLiteral("?");
    }
#endif
    if (spec.shortName != nullptr) {
        names << QString::fromLatin1(spec.shortName);
    }
    return names << QString::fromLatin1(spec.name);
}

void describeOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QString::fromLatin1(kDescription).arg(kStopWords));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const OptionSpec& spec : optionSpecs()) {
        parser.addOption(QCommandLineOption(
            namesOf(spec), spec.help,
            spec.valueName != nullptr ? QString::fromLatin1(spec.valueName) : QString()));
    }
}

// The first option in the table that asks for something other than a run.
Action actionAsked(const QCommandLineParser& parser) {
    for (const OptionSpec& spec : optionSpecs()) {
        if (spec.action != Action::Run && parser.isSet(QString::fromLatin1(spec.name))) {
            return spec.action;
        }
    }
    return Action::Run;
}

std::string helpText(const QCommandLineParser& parser,
                     const std::vector<std::string>& argumentBytes) {
    // Qt names the program as it was started (a full path, often); the usage line says what a
    // user would type.
    QString text = parser.helpText();
    const QString program =
        argumentBytes.empty() ? QString() : QString::fromLocal8Bit(argumentBytes.front());
    if (!program.isEmpty()) {
        const qsizetype at = text.left(text.indexOf(QLatin1Char('\n'))).indexOf(program);
        if (at >= 0) {
            text.replace(at, program.size(), QStringLiteral("qxbooter-cli"));
        }
    }
    return text.toStdString();
}

Options runOptions(const QCommandLineParser& parser) {
    Options o;
    for (const OptionSpec& spec : optionSpecs()) {
        const QString name = QString::fromLatin1(spec.name);
        if (!parser.isSet(name)) {
            continue;
        }
        if (spec.flag != nullptr) {
            o.*spec.flag = true;
        }
        if (spec.set == nullptr) {
            continue;
        }
        const QStringList values = spec.valueName == nullptr ? QStringList{QString()}
                                   : spec.repeatable         ? parser.values(name)
                                                             : QStringList{parser.value(name)};
        for (const QString& value : values) {
            spec.set(o, Given(parser, spec.name, value));
        }
    }
    return o;
}

}  // namespace

CommandLine parseCommandLine(const QStringList& arguments) {
    std::vector<std::string> bytes;
    for (const QString& argument : arguments) {
        bytes.push_back(argument.toStdString());
    }
    return parseCommandLine(bytes);
}

CommandLine parseCommandLine(const std::vector<std::string>& argumentBytes) {
    QStringList arguments;
    for (const std::string& argument : argumentBytes) {
        arguments << fromBytes(argument);
    }
    QCommandLineParser parser;
    describeOptions(parser);
    if (!parser.parse(arguments)) {
        throw UsageError(shown(parser.errorText()));
    }
    CommandLine result;
    result.action = actionAsked(parser);
    switch (result.action) {
        case Action::Help:
            result.text = helpText(parser, argumentBytes);
            return result;
        case Action::Version:
            result.text = kVersionText + "\n";
            return result;
        case Action::ListPorts:
        case Action::Run:
            break;
    }
    if (!parser.positionalArguments().isEmpty()) {
        throw UsageError("unexpected argument '" + shown(parser.positionalArguments().front()) +
                         "'");
    }
    if (result.action == Action::ListPorts) {
        result.options.json = parser.isSet(QStringLiteral("json"));
        return result;
    }
    result.options = runOptions(parser);
    return result;
}

}  // namespace qx::cli
