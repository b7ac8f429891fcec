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
    Given(const QCommandLineParser& parser, const QString& option, const QString& value)
        : parser_(parser), option_(option), value_(value) {}

    bool has(const char* option) const { return parser_.isSet(QString::fromLatin1(option)); }
    std::string bytes() const { return toBytes(value_); }
    long long wholeNumber(long long low, long long high) const {
        return cli::wholeNumber(option_, value_, low, high);
    }
    int seconds() const { return cli::seconds(option_, value_); }

  private:
    const QCommandLineParser& parser_;
    QString option_;
    QString value_;
};

using Setter = void (*)(Options&, const Given&);

// Which of an option's values its setter is given: the last one, or every one in turn.
enum class Values { Last, Each };

// What an option does when given: ask for something other than a run, set a switch's member, or
// hand its value to a setter, which checks it and may throw UsageError. Setters run in the
// table's order, so a rule that joins two options is checked where the later of them stands.
struct Effect {
    Effect(Action asked) : action(asked) {}
    Effect(bool Options::*member) : flag(member) {}
    Effect(Setter setter, Values given = Values::Last) : set(setter), values(given) {}

    Action action = Action::Run;
    bool Options::*flag = nullptr;
    Setter set = nullptr;
    Values values = Values::Last;
};

// An option of the command line. The table below is the only list of them; the parser and the
// help text are both made from it.
struct OptionRow {
    const char* names;      // "p,port": the short letter first, as --help lists them
    const char* valueName;  // what --help calls its value; "": a switch
    Effect effect;
    QString help;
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
const std::vector<OptionRow>& optionRows() {
    static const std::vector<OptionRow> rows = [] {
        // The defaults the help names are the ones a run starts from.
        const Options defaults;
        return std::vector<OptionRow>{
            // Not Qt's help option: it also offers --help-all, whose only addition is Qt's QML
            // debugger option, which this program neither has nor accepts, and whose text only
            // QCommandLineParser::process() prints, exiting on its own. So --help-all is unknown.
            {"h,help", "", Action::Help, "Displays help on commandline options."},
            {"v,version", "", Action::Version, "Displays version information."},
            {"p,port",
             "PORT",
             {setPort, Values::Each},
             "Probe this port, or every port whose USB adapter matches usb:VID:PID[:SERIAL] or "
             "usb::SERIAL; repeatable, probed in the order given (default: the system's serial "
             "ports)."},
            {"f,flash", "FILE", setFlash,
             QStringLiteral("Flash HEX file (default %1).").arg(fromBytes(defaults.flashFile))},
            {"no-flash", "", setNoFlash, "Program the EEPROM only."},
            {"e,eeprom", "FILE", setEeprom,
             QStringLiteral("EEPROM HEX file (default %1).").arg(fromBytes(defaults.eepromFile))},
            {"marker", "N", setMarker,
             QStringLiteral(
                 "Marker word for EEPROM bytes 2 and 3 (default %1; 0 keeps the file's bytes).")
                 .arg(defaults.marker)},
            {"send-boot", "", &Options::sendBoot, "Start with the boot entry sequence."},
            {"y,yes", "", &Options::yes, "Do not wait for the reset prompt."},
            {"dry-run", "", &Options::dryRun,
             "Load and check both files, print what would be sent, touch no port."},
            {"list-ports", "", Action::ListPorts,
             "Print the serial ports found, one a line with what is known of each (description, "
             "manufacturer, VID:PID, serial number, by-id and by-path links; with --json a JSON "
             "object a line), and exit."},
            {"search-timeout", "S", setSearchTimeout,
             QStringLiteral(
                 "Give up finding the instrument after S seconds (default %1; 0 waits for ever).")
                 .arg(defaults.searchTimeoutMs / 1000.0)},
            {"max-retries", "N", setMaxRetries,
             QStringLiteral("Give up after N restarts of one page in a row (default %1).")
                 .arg(defaults.maxRetries)},
            {"trace", "", &Options::trace,
             "Log every frame sent and every reply line, time-stamped, in hex, to stderr."},
            {"all", "", &Options::all,
             "Program every instrument that answers in the search, all at once, not only the "
             "first."},
            {"count", "N", setCount,
             "With --all: keep searching until N instruments have answered."},
            {"json", "", &Options::json,
             "Print events as JSON objects, one a line, on standard output, for scripts."},
            {"watch", "", setWatch,
             QStringLiteral("Program every instrument that appears on the ports, each unit once, "
                            "until %1 (implies --all and --yes).")
                 .arg(QLatin1String(kStopWords))},
            {"report", "FILE", setReport,
             "Append a JSON line for each unit's result to FILE, for traceability."},
            {"station", "NAME", setStation,
             "Name the station in every record (default: the host's name)."},
        };
    }();
    return rows;
}

// The name the parser is asked by: the long one.
QString nameOf(const OptionRow& row) {
    return QString::fromLatin1(row.names).split(QLatin1Char(',')).last();
}

QStringList namesOf(const OptionRow& row) {
    QStringList names = QString::fromLatin1(row.names).split(QLatin1Char(','));
#ifdef _WIN32
    if (row.effect.action == Action::Help) {
        names.prepend(QStringLiteral("?"));
    }
#endif
    return names;
}

void describeOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QString::fromLatin1(kDescription).arg(kStopWords));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const OptionRow& row : optionRows()) {
        parser.addOption(
            QCommandLineOption(namesOf(row), row.help, QString::fromLatin1(row.valueName)));
    }
}

// The first option in the table that asks for something other than a run.
Action actionAsked(const QCommandLineParser& parser) {
    for (const OptionRow& row : optionRows()) {
        if (row.effect.action != Action::Run && parser.isSet(nameOf(row))) {
            return row.effect.action;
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

// What the setter is given: nothing for a switch, else the last value or every one in turn.
QStringList valuesFor(const QCommandLineParser& parser, const OptionRow& row) {
    if (*row.valueName == '\0') {
        return {QString()};
    }
    const QString name = nameOf(row);
    return row.effect.values == Values::Each ? parser.values(name)
                                             : QStringList{parser.value(name)};
}

Options runOptions(const QCommandLineParser& parser) {
    Options o;
    for (const OptionRow& row : optionRows()) {
        const QString name = nameOf(row);
        const Effect& effect = row.effect;
        if (!parser.isSet(name)) {
            continue;
        }
        if (effect.flag != nullptr) {
            o.*effect.flag = true;
        }
        if (effect.set == nullptr) {
            continue;
        }
        for (const QString& value : valuesFor(parser, row)) {
            effect.set(o, Given(parser, name, value));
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
