// A unit's record as a quality engineer traces it: its fields against what the instrument
// received, every JSON line the program writes against the shipped JSON Schema, the port list
// with adapters, and ports chosen by their adapter's USB identity.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/PortListing.h"
#include "cli/Report.h"
#include "cli/Run.h"
#include "link/Geometry.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::Outcome;
using test::qs;
using test::runCli;
using test::SimulatedInstrument;

std::string readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

void writeFile(const QString& path, const std::string& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), static_cast<qint64>(text.size()));
}

std::vector<QJsonObject> objects(const std::string& text) {
    std::vector<QJsonObject> all;
    for (const QByteArray& line : QByteArray::fromStdString(text).split('\n')) {
        if (!line.isEmpty()) {
            all.push_back(QJsonDocument::fromJson(line).object());
        }
    }
    return all;
}

// The shipped schema's verdict on every line of the files: the validator's exit status and
// what it said.
std::pair<int, std::string> validate(const QStringList& files) {
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start("python3", QStringList{QX_VALIDATOR, QX_RECORD_SCHEMA} + files);
    if (!python.waitForFinished(60000)) {
        return {-1, "python3 did not run (scripts/deps.sh installs it and python3-jsonschema)"};
    }
    return {python.exitCode(), python.readAll().toStdString()};
}

std::string sha256(const std::uint8_t* bytes, int size) {
    return QCryptographicHash::hash(QByteArrayView(bytes, size), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

PortInfo adapter(const std::string& name, std::uint16_t vid, std::uint16_t pid,
                 const std::string& serial) {
    PortInfo port = portNamed(name);
    port.vendorId = vid;
    port.productId = pid;
    port.serialNumber = serial;
    port.manufacturer = "FTDI";
    port.description = "FT232R USB UART";
    port.byId = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0"};
    port.byPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
    return port;
}

// The images' hashes are of what the unit's memories hold afterwards, the bytes it took page
// by page; the pages are those it wrote.
TEST(Record, NamesTheStationAndTheImagesAsTheUnitReceivedThem) {
    QTemporaryDir dir;
    const QString report = dir.filePath("units.jsonl");
    SimulatedInstrument unit;
    const Outcome r =
        runCli({"-y", "--json", "-p", qs(unit.path()), "--report", report, "--station", "line 2",
                "--marker", "0x0203", "-f", test::kHex, "-e", test::kEep});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto events = objects(r.out);
    const auto result = std::find_if(events.begin(), events.end(), [](const QJsonObject& e) {
        return e["event"].toString() == "result";
    });
    ASSERT_NE(result, events.end()) << r.out;
    const QJsonObject& o = *result;
    EXPECT_EQ(o["schema"], QJsonValue(1));
    EXPECT_EQ(o["tool"].toObject(), (QJsonObject{{"name", "qxbooter-cli"}, {"version", "3.0"}}));
    EXPECT_EQ(o["host"].toString(), QSysInfo::machineHostName());
    EXPECT_EQ(o["station"].toString(), "line 2");
    EXPECT_EQ(o["port"].toString(), qs(unit.path()));
    EXPECT_FALSE(o.contains("adapter"));  // a pseudo-terminal: nothing known
    EXPECT_TRUE(o["ok"].toBool());

    const sim::Instrument& model = unit.model();
    const QJsonObject flash = o["flash"].toObject();
    const QJsonObject eeprom = o["eeprom"].toObject();
    EXPECT_EQ(flash["file"].toString(), test::kHex);
    EXPECT_EQ(eeprom["file"].toString(), test::kEep);
    EXPECT_EQ(flash["pages"].toInt(), model.flashPagesWritten());
    EXPECT_EQ(eeprom["pages"].toInt(), model.eepromPagesWritten());
    EXPECT_EQ(flash["sha256"].toString().toStdString(),
              sha256(model.flash().data(), model.flashPagesWritten() * kFlashPageSize));
    EXPECT_EQ(eeprom["sha256"].toString().toStdString(),
              sha256(model.eeprom().data(), model.eepromPagesWritten() * kEepromPageSize));
    EXPECT_EQ(model.eeprom()[2], 0x03);  // the marker word is part of what was sent
    EXPECT_EQ(model.eeprom()[3], 0x02);

    const QDateTime started = QDateTime::fromString(o["started"].toString(), Qt::ISODateWithMs);
    const QDateTime ended = QDateTime::fromString(o["ended"].toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(started.isValid() && ended.isValid()) << r.out;
    EXPECT_EQ(started.timeSpec(), Qt::UTC);
    EXPECT_NEAR(started.msecsTo(ended), o["seconds"].toDouble() * 1000.0, 10.0);

    // The report line is the same record, "time" in place of "event".
    QJsonObject line = objects(readFile(report)).at(0);
    line.remove("time");
    QJsonObject event = o;
    event.remove("event");
    EXPECT_EQ(line, event);
}

// Everything the program writes as JSON: a unit programmed and one lost, their events and
// report lines, and a port list with and without adapters. A line the schema must refuse shows
// that the check is a real one.
TEST(Record, EveryJsonLineValidatesAgainstTheShippedSchema) {
    QTemporaryDir dir;
    const QString report = dir.filePath("units.jsonl");
    SimulatedInstrument good;
    SimulatedInstrument lost;
    lost.hangUpAfterFlashPages(3);
    const Outcome r = runCli({"--all", "-y", "--json", "-p", qs(good.path()), "-p", qs(lost.path()),
                              "-p", "/dev/qx-no-such-port", "--report", report, "-f", test::kHex,
                              "-e", test::kEep, "--search-timeout", "5"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    SimulatedInstrument eepromOnly;
    const Outcome e = runCli({"-y", "--json", "-p", qs(eepromOnly.path()), "--report", report,
                              "--no-flash", "-e", test::kEep});
    EXPECT_EQ(e.exitCode, 0) << e.err;
    const QString events = dir.filePath("events.jsonl");
    writeFile(events, r.out + e.out);
    const QString ports = dir.filePath("ports.jsonl");
    writeFile(ports, cli::portListJson({adapter("/dev/ttyUSB0", 0x0403, 0x6001, "A6003XYZ"),
                                        portNamed("/dev/ttyS0")}));
    const Outcome listed = runCli({"--list-ports", "--json"});  // the system's, whatever they are
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    const QString system = dir.filePath("system-ports.jsonl");
    writeFile(system, listed.out);
    const auto [status, said] = validate({events, report, ports, system});
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(objects(readFile(report)).size(), 3u);
    EXPECT_FALSE(objects(readFile(report)).back().contains("flash"));
    for (const char* event : {"found", "result", "absent", "done"}) {
        EXPECT_NE(r.out.find(std::string("{\"event\":\"") + event + "\",\"schema\":1,"),
                  std::string::npos)
            << event << "\n"
            << r.out;
    }

    const QString wrong = dir.filePath("wrong.jsonl");
    std::string line = objects(readFile(report)).empty() ? "" : readFile(report);
    line = line.substr(0, line.find('\n'));
    const std::string withoutSchema =
        line.substr(0, line.find("\"schema\":1,")) + line.substr(line.find("\"schema\":1,") + 11);
    writeFile(wrong, withoutSchema + "\n");
    EXPECT_EQ(validate({wrong}).first, 1) << withoutSchema;
}

TEST(PortList, NameFirstThenWhatIsKnownAligned) {
    PortInfo partial = portNamed("/dev/ttyACM0");
    partial.vendorId = 0x2341;
    partial.description = "Uno";
    const std::string text = cli::portListText(
        {adapter("/dev/ttyUSB10", 0x0403, 0x6001, "A6003XYZ"), partial, portNamed("/dev/ttyS0")});
    EXPECT_EQ(text,
              "/dev/ttyUSB10  FT232R USB UART  FTDI  0403:6001  A6003XYZ  "
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6003XYZ-if00-port0  "
              "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
              "/dev/ttyACM0   Uno              -     2341:????  -         -"
              "                                                               -\n"
              "/dev/ttyS0\n");
    EXPECT_EQ(cli::portListJson({portNamed("COM3"), partial}),
              "{\"event\":\"port\",\"schema\":1,\"port\":\"COM3\"}\n"
              "{\"event\":\"port\",\"schema\":1,\"port\":\"/dev/ttyACM0\",\"adapter\":{"
              "\"vid\":\"2341\",\"description\":\"Uno\"}}\n");
}

class SilentConsole : public cli::Console {
  public:
    void result(const std::string&) override {}
    void message(const std::string& line) override { messages.push_back(line); }
    void progress(const std::string&, int) override {}
    void trace(const std::string&) override {}
    std::vector<std::string> messages;
};

// Two units on FTDI adapters and a pattern for one of them by its serial number (in other
// capitals than the system gives it): only that one is programmed. Its adapter appears only
// after the first reads of the list, as a unit plugged in while the run searches: the list is
// read afresh each pass.
TEST(PortsByIdentity, APatternProgramsTheUnitsWhoseAdapterHasItReadAfreshEachPass) {
    struct Case {
        const char* name;
        std::vector<std::string> ports;
        bool all;
        bool late;                     // the second adapter appears on the third read
        std::vector<bool> programmed;  // of the two units
        int exit;
    };
    const Case cases[] = {
        {"vendor and serial", {"usb:0403:6001:ft9b2qlm"}, false, true, {false, true}, 0},
        {"serial alone", {"usb::FT9B2QLM"}, true, true, {false, true}, 0},
        {"vendor and product, two matches", {"usb:0403:6001"}, true, false, {true, true}, 0},
        {"a pattern and a name", {"usb::FT9B2QLM", "PORT0"}, true, false, {true, true}, 0},
        {"none", {"usb:10c4:ea60"}, true, false, {false, false}, cli::kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        SimulatedInstrument units[2];
        cli::Options options = test::sampleRun();
        for (const std::string& port : c.ports) {
            options.ports.push_back(port == "PORT0" ? units[0].path() : port);
        }
        options.all = c.all;
        options.searchTimeoutMs = 2000;
        SilentConsole console;
        cli::Run run(options, console);
        int reads = 0;
        run.setPortInfos([&] {
            ++reads;
            std::vector<PortInfo> system{adapter(units[0].path(), 0x0403, 0x6001, "A6003XYZ")};
            if (!c.late || reads > 2) {
                system.push_back(adapter(units[1].path(), 0x0403, 0x6001, "FT9B2QLM"));
            }
            return system;
        });
        const QString report = dir.filePath("units.jsonl");
        run.setResultFile(std::make_unique<cli::ResultFile>(report.toStdString()));
        run.start();
        ASSERT_TRUE(test::waitUntil([&] { return run.isDone(); }, 20000));
        EXPECT_EQ(run.exitCode(), c.exit);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(units[i].model().downloadEnded(), c.programmed[i]) << i;
            // A port no pattern or name stands for is never opened.
            EXPECT_EQ(units[i].received().empty(), !c.programmed[i]) << i;
        }
        if (c.late) {
            EXPECT_GE(reads, 3);
        }
        // Each record names the unit's adapter, read when it answered.
        for (const QJsonObject& line : objects(readFile(report))) {
            const QJsonObject a = line["adapter"].toObject();
            const bool second = line["port"].toString() == qs(units[1].path());
            EXPECT_EQ(a["serial"].toString(), second ? "FT9B2QLM" : "A6003XYZ");
            EXPECT_EQ(a["vid"].toString(), "0403");
            EXPECT_EQ(a["pid"].toString(), "6001");
        }
        EXPECT_EQ(
            objects(readFile(report)).size(),
            static_cast<std::size_t>(std::count(c.programmed.begin(), c.programmed.end(), true)));
    }
}

// A port a pattern stands for that cannot be opened is said after the first pass, as a named
// one is: for an adapter, most often the missing dialout group.
TEST(PortsByIdentity, APortThePatternStandsForThatCannotBeOpenedIsSaid) {
    cli::Options options = test::sampleRun({"usb::GONE"});
    options.searchTimeoutMs = 1000;
    SilentConsole console;
    cli::Run run(options, console);
    run.setPortInfos([] {
        return std::vector<PortInfo>{adapter("/dev/qx-no-such-port", 0x0403, 0x6001, "GONE")};
    });
    run.start();
    ASSERT_TRUE(test::waitUntil([&] { return run.isDone(); }, 20000));
    EXPECT_EQ(run.exitCode(), cli::kNotFound);
    ASSERT_FALSE(console.messages.empty());
    EXPECT_EQ(console.messages.front().rfind("Cannot open /dev/qx-no-such-port", 0), 0u)
        << console.messages.front();
}

}  // namespace
}  // namespace qx
