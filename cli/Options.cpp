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
    parser.setApplicationDescription(QString::fromLatin1(kDescription).arg(kStopWords));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // Not addHelpOption(): it also offers --help-all, whose only addition is Qt's QML debugger
    // option, which this program neither has nor accepts, and whose text only
    // QCommandLineParser::process() prints, exiting on its own. So --help-all is an unknown option.
    const QCommandLineOption help(
        {
#ifdef _WIN32
            QStringLiteral("?"),
#endif
            QStringLiteral("h"), QStringLiteral("help")},
        QStringLiteral("Displays help on commandline options."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port(
        {"p", "port"},
        "Probe this port, or every port whose USB adapter matches usb:VID:PID[:SERIAL] or "
        "usb::SERIAL; repeatable, probed in the order given (default: the system's serial ports).",
        "PORT");
    const QCommandLineOption flash({"f", "flash"}, "Flash HEX file (default QX.hex).", "FILE");
    const QCommandLineOption noFlash("no-flash", "Program the EEPROM only.");
    const QCommandLineOption eeprom({"e", "eeprom"}, "EEPROM HEX file (default QX.eep).", "FILE");
    const QCommandLineOption marker(
        "marker", "Marker word for EEPROM bytes 2 and 3 (default 1; 0 keeps the file's bytes).",
        "N");
    const QCommandLineOption sendBoot("send-boot", "Start with the boot entry sequence.");
    const QCommandLineOption yes({"y", "yes"}, "Do not wait for the reset prompt.");
    const QCommandLineOption dryRun(
        "dry-run", "Load and check both files, print what would be sent, touch no port.");
    const QCommandLineOption listPorts(
        "list-ports",
        "Print the serial ports found, one a line with what is known of each (description, "
        "manufacturer, VID:PID, serial number, by-id and by-path links; with --json a JSON object "
        "a line), and exit.");
    const QCommandLineOption searchTimeout(
        "search-timeout",
        "Give up finding the instrument after S seconds (default 30; 0 waits for ever).", "S");
    const QCommandLineOption maxRetries(
        "max-retries",
        QStringLiteral("Give up after N restarts of one page in a row (default %1).")
            .arg(DownloadMachine::kMaxRestartsInRow),
        "N");
    const QCommandLineOption trace(
        "trace", "Log every frame sent and every reply line, time-stamped, in hex, to stderr.");
    const QCommandLineOption all(
        "all",
        "Program every instrument that answers in the search, all at once, not only the first.");
    const QCommandLineOption count(
        "count", "With --all: keep searching until N instruments have answered.", "N");
    const QCommandLineOption json(
        "json", "Print events as JSON objects, one a line, on standard output, for scripts.");
    const QCommandLineOption watch(
        "watch",
        QStringLiteral("Program every instrument that appears on the ports, each unit once, "
                       "until %1 (implies --all and --yes).")
            .arg(kStopWords));
    const QCommandLineOption report(
        "report", "Append a JSON line for each unit's result to FILE, for traceability.", "FILE");
    const QCommandLineOption station(
        "station", "Name the station in every record (default: the host's name).", "NAME");
    parser.addOptions({port, flash, noFlash, eeprom, marker, sendBoot, yes, dryRun, listPorts,
                       searchTimeout, maxRetries, trace, all, count, json, watch, report, station});

    if (!parser.parse(arguments)) {
        throw UsageError(shown(parser.errorText()));
    }
    CommandLine result;
    if (parser.isSet(help)) {
        result.action = Action::Help;
        // Qt names the program as it was started (a full path, often); the usage line says
        // what a user would type.
        QString text = parser.helpText();
        const QString program =
            argumentBytes.empty() ? QString() : QString::fromLocal8Bit(argumentBytes.front());
        if (!program.isEmpty()) {
            const qsizetype at = text.left(text.indexOf(QLatin1Char('\n'))).indexOf(program);
            if (at >= 0) {
                text.replace(at, program.size(), QStringLiteral("qxbooter-cli"));
            }
        }
        result.text = text.toStdString();
        return result;
    }
    if (parser.isSet(version)) {
        result.action = Action::Version;
        result.text = std::string(kVersionText) + "\n";
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        throw UsageError("unexpected argument '" + shown(parser.positionalArguments().front()) +
                         "'");
    }
    if (parser.isSet(listPorts)) {
        result.action = Action::ListPorts;
        result.options.json = parser.isSet(json);
        return result;
    }

    Options& o = result.options;
    for (const QString& name : parser.values(port)) {
        if (name.isEmpty()) {
            throw UsageError("--port needs a port name");
        }
        if (isUsbPattern(toBytes(name))) {
            try {
                parseUsbPattern(toBytes(name));
            } catch (const PatternError& e) {
                throw UsageError(std::string("--port: ") + e.what());
            }
        }
        o.ports.push_back(toBytes(name));
    }
    if (parser.isSet(flash) && parser.isSet(noFlash)) {
        throw UsageError("--flash and --no-flash exclude each other");
    }
    if (parser.isSet(flash)) {
        o.flashFile = toBytes(parser.value(flash));
    }
    o.withFlash = !parser.isSet(noFlash);
    if (!o.withFlash) {
        o.flashFile.clear();
    }
    if (parser.isSet(eeprom)) {
        o.eepromFile = toBytes(parser.value(eeprom));
    }
    if ((o.withFlash && o.flashFile.empty()) || o.eepromFile.empty()) {
        throw UsageError("a HEX file name must not be empty");
    }
    if (parser.isSet(marker)) {
        o.marker =
            static_cast<std::uint16_t>(wholeNumber("marker", parser.value(marker), 0, 65535));
    }
    if (parser.isSet(searchTimeout)) {
        o.searchTimeoutMs = seconds("search-timeout", parser.value(searchTimeout));
    }
    if (parser.isSet(maxRetries)) {
        o.maxRetries =
            static_cast<int>(wholeNumber("max-retries", parser.value(maxRetries), 1, 1000000));
    }
    o.watch = parser.isSet(watch);
    o.all = parser.isSet(all) || o.watch;
    // Checked before --count's need of --all: --watch implies --all, the clash is with --watch.
    if (o.watch && parser.isSet(count)) {
        throw UsageError(
            "--count and --watch exclude each other: --watch programs every unit that appears, "
            "however many, until stopped");
    }
    if (o.watch && parser.isSet(searchTimeout)) {
        throw UsageError(
            "--search-timeout and --watch exclude each other: --watch searches until stopped");
    }
    if (parser.isSet(count)) {
        if (!parser.isSet(all)) {
            throw UsageError("--count needs --all");
        }
        o.count = static_cast<int>(wholeNumber("count", parser.value(count), 1, 1000000));
        const std::size_t distinct = distinctPorts(o.ports).size();
        // A usb: pattern may stand for any number of ports.
        const bool patterns = std::any_of(o.ports.begin(), o.ports.end(),
                                          [](const std::string& p) { return isUsbPattern(p); });
        if (!o.ports.empty() && !patterns && static_cast<std::size_t>(o.count) > distinct) {
            throw UsageError("--count " + std::to_string(o.count) + " is more than the " +
                             std::to_string(distinct) + " distinct ports given with --port");
        }
    }
    if (parser.isSet(report)) {
        o.reportFile = toBytes(parser.value(report));
        if (o.reportFile.empty()) {
            throw UsageError("--report needs a file name");
        }
    }
    if (parser.isSet(station)) {
        o.station = toBytes(parser.value(station));
        if (o.station.empty()) {
            throw UsageError("--station needs a name");
        }
    }
    o.json = parser.isSet(json);
    o.sendBoot = parser.isSet(sendBoot);
    o.yes = parser.isSet(yes) || o.watch;  // the operator plugs each unit in reset
    o.dryRun = parser.isSet(dryRun);
    o.trace = parser.isSet(trace);
    return result;
}

}  // namespace qx::cli
