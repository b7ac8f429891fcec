// A unit's record and the --report file as the field treats it: rotated away, deleted, left with
// a cut line by an earlier run, and a disk that fills up. Over real files in a scratch folder.

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Report.h"
#include "tests/cli/ConsoleOutput.h"

namespace qx::cli {
namespace {

using test::ConsoleOutput;

// Reads in binary mode, so newlines reach linesOf untranslated. A file that cannot be opened reads
// as empty, since its stream yields no characters.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream truncates the file and is closed at the end of this statement, so the bytes
// are on disk before the caller's next line.
void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Splits on '\n'. A trailing piece without its newline is kept with "<cut>" appended, so a partial
// last line shows and is counted: "a\nb" gives {"a", "b<cut>"}, "a\n" gives {"a"}, and "" gives
// none.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        lines.push_back(text.substr(from, end - from));
    }
    if (from < text.size()) {
        lines.push_back(text.substr(from) + "<cut>");
    }
    return lines;
}

// Every count is nonzero so each field shows in a record. The 3.456 s is shown as 3.46 and is also
// the 3456 ms expected between started and ended.
StationResult programmed() {
    StationResult r;
    r.outcome = DownloadEnd::Programmed;
    r.restarts = 3;
    r.refusals = 2;
    r.timeouts = 1;
    r.seconds = 3.456;
    r.version = 30;
    return r;
}

// Refusals are left at their default, which the record shows as 0.
StationResult lost() {
    StationResult r;
    r.outcome = DownloadEnd::Lost;
    r.error = "Lost the connection to /dev/ttyUSB0: the device was disconnected or closed";
    r.restarts = 1;
    r.timeouts = 1;
    r.seconds = 1.2;
    r.version = 30;  // of the images it was sent, not what it holds
    return r;
}

// The hashes are 64 repeated characters, the length of a hex SHA-256.
RunRecord bench() {
    RunRecord run;
    run.host = "bench-pc";
    run.station = "line 2";
    run.flash = ImageRecord{"fw/QX.hex", std::string(64, 'a'), 20};
    run.eeprom = ImageRecord{"fw/QX.eep", std::string(64, 'b'), 2};
    return run;
}

// The record is compared as one exact string, so the order of its fields is part of what is
// checked.
TEST(Record, OneFormForTheJsonResultAndTheReportLine) {
    PortInfo ftdi = portNamed("/dev/ttyUSB0");
    // The vendor and product ids appear in the record as four hex digits, "0403" and "6001".
    ftdi.vendorId = 0x0403;
    ftdi.productId = 0x6001;
    ftdi.serialNumber = "A6003XYZ";
    ftdi.manufacturer = "FTDI";
    ftdi.byPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
    // The fields every record of this run starts with. The adapter, if known, comes right after
    // them.
    const std::string head =
        "\"schema\":1,\"tool\":{\"name\":\"qxbooter-cli\",\"version\":\"3.0\"},"
        "\"host\":\"bench-pc\",\"station\":\"line 2\",\"port\":\"/dev/ttyUSB0\",";
    const std::string images = ",\"flash\":{\"file\":\"fw/QX.hex\",\"sha256\":\"" +
                               std::string(64, 'a') +
                               "\",\"pages\":20},\"eeprom\":{\"file\":\"fw/QX.eep\",\"sha256\":\"" +
                               std::string(64, 'b') + "\",\"pages\":2}";
    EXPECT_EQ(recordFields(bench(), UnitRecord{"/dev/ttyUSB0", ftdi, "2026-12-17T10:00:00.000Z",
                                               "2026-12-17T10:00:03.456Z", programmed()}),
              head +
                  "\"adapter\":{\"vid\":\"0403\",\"pid\":\"6001\",\"serial\":\"A6003XYZ\","
                  "\"manufacturer\":\"FTDI\",\"byPath\":[\"/dev/serial/by-path/"
                  "pci-0000:00:14.0-usb-0:2:1.0-port0\"]},\"started\":\"2026-12-17T10:00:00.000Z\","
                  "\"ended\":\"2026-12-17T10:00:03.456Z\",\"ok\":true,\"restarts\":3,"
                  "\"refusals\":2,\"timeouts\":1,\"seconds\":3.46" +
                  images + ",\"version\":\"3.0\"");
    // Nothing known of the adapter (a pseudo-terminal), and no flash sent: neither is there.
    RunRecord eepromOnly = bench();
    // Without a flash image the "flash" field is left out. The failed record also has no "version"
    // field, although lost() sets one, and it ends with "error".
    eepromOnly.flash.reset();
    // 1.2 s is written as 1.20: two decimals always, as 3.46 above.
    EXPECT_EQ(recordFields(eepromOnly, UnitRecord{"/dev/ttyUSB0", portNamed("/dev/ttyUSB0"),
                                                  "2026-12-17T10:00:00.000Z",
                                                  "2026-12-17T10:00:01.200Z", lost()}),
              head +
                  "\"started\":\"2026-12-17T10:00:00.000Z\",\"ended\":\"2026-12-17T10:00:01.200Z\","
                  "\"ok\":false,\"restarts\":1,\"refusals\":0,\"timeouts\":1,\"seconds\":1.20,"
                  "\"eeprom\":{\"file\":\"fw/QX.eep\",\"sha256\":\"" +
                  std::string(64, 'b') +
                  "\",\"pages\":2},\"error\":\"Lost the connection to /dev/ttyUSB0: "
                  "the device was disconnected or closed\"");

    // Through a JSON report with a report file: the same fields, "event" or "time" first; the
    // adapter is the one the port had when its unit was found.
    QTemporaryDir dir;
    const std::string path = dir.filePath("units.jsonl").toStdString();
    ConsoleOutput streams;
    char* text = nullptr;
    std::size_t size = 0;
    // open_memstream collects what is written into a malloc'd buffer. text and size are read only
    // after the fclose below.
    std::FILE* out = open_memstream(&text, &size);
    {
        // The report lives in this block, so it is gone before the stream it writes to is closed.
        StdConsole console(streams.out(), streams.err(), false);
        JsonReport report(console, true, out);
        report.setResultFile(std::make_unique<ResultFile>(path));
        report.setRunRecord(bench());
        PortInfo a = ftdi;
        a.name = "/dev/a";
        // The lambda captures `a` by reference. The serial changed after found() below is not the
        // one expected in the record, so the adapter is the one the port had at found(). /dev/b is
        // not in the list and gets no adapter.
        report.setPortInfos([&] { return std::vector<PortInfo>{a}; });
        report.found("/dev/a");
        report.found("/dev/b");
        a.serialNumber = "changed after";
        report.result("/dev/a", programmed());
        report.result("/dev/b", lost());
        EXPECT_EQ(report.outputError(), std::nullopt);
    }
    std::fclose(out);
    const std::vector<std::string> events = linesOf(std::string(text, size));
    // The memstream buffer was allocated with malloc, hence free.
    std::free(text);
    const std::vector<std::string> lines = linesOf(readAll(path));
    ASSERT_EQ(events.size(), 4u);  // found, found, result, result
    ASSERT_EQ(lines.size(), 2u);
    // For each unit, the result event on the stream and the line in the file must be equal once
    // their leading "event" or "time" key is removed.
    for (std::size_t i = 0; i < 2; ++i) {
        // rfind(prefix, 0) == 0 is a starts-with test.
        ASSERT_EQ(events[i + 2].rfind("{\"event\":\"result\",\"schema\":1,", 0), 0u)
            << events[i + 2];
        ASSERT_EQ(lines[i].rfind("{\"time\":\"", 0), 0u) << lines[i];
        QJsonObject event =
            QJsonDocument::fromJson(QByteArray::fromStdString(events[i + 2])).object();
        QJsonObject line = QJsonDocument::fromJson(QByteArray::fromStdString(lines[i])).object();
        // A trailing Z marks the line's time as UTC.
        EXPECT_TRUE(line["time"].toString().endsWith('Z')) << lines[i];
        event.remove("event");
        line.remove("time");
        EXPECT_EQ(event, line) << events[i + 2] << "\n" << lines[i];
        EXPECT_EQ(event.contains("adapter"), i == 0) << events[i + 2];
        EXPECT_EQ(event["adapter"].toObject()["serial"].toString(),
                  QString(i == 0 ? "A6003XYZ" : ""));
        // started is ended less the download's seconds
        const QDateTime started =
            QDateTime::fromString(event["started"].toString(), Qt::ISODateWithMs);
        const QDateTime ended = QDateTime::fromString(event["ended"].toString(), Qt::ISODateWithMs);
        EXPECT_EQ(started.msecsTo(ended), i == 0 ? 3456 : 1200);
    }
}

// A Report with a report file, its console on files: what the person watching is told.
struct Reporting {
    explicit Reporting(const std::string& path) : console(streams.out(), streams.err(), false) {
        report.setResultFile(std::make_unique<ResultFile>(path));
    }
    // Members are built in this order: streams, then the console on them, then the report on the
    // console. Reordering them would hand the console unbuilt streams.
    ConsoleOutput streams;
    StdConsole console;
    TextReport report{console, true};
};

TEST(ReportFile, AFileMovedAwayOrDeletedIsOpenedAnewAndThatIsSaidOnce) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "moved away");
        QTemporaryDir dir;
        const std::string path = dir.filePath("units.jsonl").toStdString();
        const std::string rotated = path + ".1";
        Reporting r(path);
        r.report.result("/dev/a", programmed());
        r.report.result("/dev/b", programmed());
        // As logrotate does without copytruncate: rename, and the writer is expected to notice.
        ASSERT_EQ(deleted ? ::unlink(path.c_str()) : ::rename(path.c_str(), rotated.c_str()), 0);
        r.report.result("/dev/c", programmed());
        r.report.result("/dev/d", lost());

        // Only c and d are in the new file, so neither went to the file that was moved away or
        // deleted.
        const std::vector<std::string> now = linesOf(readAll(path));
        ASSERT_EQ(now.size(), 2u) << readAll(path);
        EXPECT_NE(now[0].find("\"port\":\"/dev/c\""), std::string::npos) << now[0];
        EXPECT_NE(now[1].find("\"port\":\"/dev/d\""), std::string::npos) << now[1];
        if (!deleted) {
            const std::vector<std::string> old = linesOf(readAll(rotated));
            ASSERT_EQ(old.size(), 2u) << readAll(rotated);
            EXPECT_NE(old[1].find("\"port\":\"/dev/b\""), std::string::npos) << old[1];
        }
        EXPECT_EQ(r.report.outputError(), std::nullopt);
        const std::string err = r.streams.errText();
        const std::string notice =
            "--report: " + path + " was moved or deleted; writing to a new " + path + "\n";
        EXPECT_NE(err.find(notice), std::string::npos) << err;
        // The first and last match being at the same place means the notice was written exactly
        // once.
        EXPECT_EQ(err.find(notice), err.rfind(notice)) << "said once: " << err;

        // Moved a second time: said again, once.
        ASSERT_EQ(::rename(path.c_str(), (path + ".2").c_str()), 0);
        r.report.result("/dev/e", programmed());
        EXPECT_EQ(linesOf(readAll(path)).size(), 1u);
        const std::string errAfter = r.streams.errText();
        // The stream grew by exactly one notice, so the second move was reported once as well.
        EXPECT_EQ(errAfter.size(), err.size() + notice.size()) << errAfter;
    }
}

TEST(ReportFile, ALineCutByAnEarlierRunGetsItsNewlineFirst) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("units.jsonl").toStdString();
    const std::string whole = "{\"time\":\"2026-01-01T00:00:00.000Z\",\"port\":\"/dev/x\"}\n";
    const std::string cut = "{\"time\":\"2026-01-01T00:00:01.000Z\",\"po";
    // An earlier run's last line was cut short, and the file ends without a newline.
    writeAll(path, whole + cut);
    {
        Reporting r(path);
        r.report.result("/dev/a", programmed());
        r.report.result("/dev/b", programmed());
        EXPECT_EQ(r.report.outputError(), std::nullopt);
    }
    const std::vector<std::string> lines = linesOf(readAll(path));
    // Four lines: the whole line, the cut one, a and b. lines[1] equal to `cut`, with no "<cut>"
    // suffix, shows that a newline was written after it before the first new record.
    ASSERT_EQ(lines.size(), 4u) << readAll(path);
    EXPECT_EQ(lines[1], cut);  // one bad line, alone
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_FALSE(QJsonDocument::fromJson(QByteArray::fromStdString(lines[i])).isNull())
            << lines[i];
    }
}

// The file may grow by `bytes` more; beyond that a write is cut short, or refused with EFBIG,
// as on a disk that fills up (SIGXFSZ ignored, as the process would otherwise die of it).
class FileSizeLimit {
  public:
    // Saves the current limit and ignores SIGXFSZ before lowering the soft limit. The limit is a
    // size in bytes that the file may not pass, so the caller gives it the current size plus the
    // room allowed.
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
    }
    // Not copyable, so the saved limit and handler are restored by one destructor only.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

TEST(ReportFile, AWriteThatDoesNotFitLeavesNoPartialLineAndIsAnOutputError) {
    struct Case {
        const char* name;
        std::size_t room;    // bytes the file may still grow by
        const char* reason;  // how the error ends
    };
    // With 20 bytes of room, part of the record fits and the write comes back short. With none,
    // the write is refused and the error carries the EFBIG text.
    const Case cases[] = {
        {"cut short", 20, "only 20 of "},
        {"refused", 0, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const std::string path = dir.filePath("units.jsonl").toStdString();
        Reporting r(path);
        r.report.result("/dev/a", programmed());
        const std::string before = readAll(path);
        {
            // The limit is held only for /dev/b's record, so /dev/c's below has room again.
            const FileSizeLimit full(before.size() + c.room);
            r.report.result("/dev/b", programmed());
        }
        // The 20 bytes that fit are not left behind: the file is just as it was before /dev/b.
        EXPECT_EQ(readAll(path), before) << "no partial line";
        const std::string error = r.report.outputError().value_or("none");
        EXPECT_EQ(error.rfind("Cannot write to " + path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(r.report.failed(), 0);
        // Two programmed units: /dev/a and /dev/b. A record that could not be written does not
        // make its unit a failure.
        EXPECT_EQ(r.report.programmed(), 2);  // the unit is programmed; only its record is lost

        // Room again: the next record is whole, on a line of its own, and the error stays.
        r.report.result("/dev/c", lost());
        // /dev/a and /dev/c, with nothing of /dev/b between them.
        const std::vector<std::string> lines = linesOf(readAll(path));
        ASSERT_EQ(lines.size(), 2u) << readAll(path);
        EXPECT_NE(lines[1].find("\"port\":\"/dev/c\""), std::string::npos) << lines[1];
        // A later successful write does not clear the first output error.
        EXPECT_EQ(r.report.outputError().value_or("none"), error);
    }
}

TEST(ReportFile, AFileThatCannotBeOpenedSaysWhy) {
    QTemporaryDir dir;
    // The folders on the path do not exist, so opening fails with ENOENT. The constructor must
    // throw, with that reason in its message.
    const std::string path = dir.filePath("no/such/units.jsonl").toStdString();
    try {
        ResultFile file(path);
        ADD_FAILURE() << "opened " << path;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "--report: cannot open " + path + ": No such file or directory");
    }
}

}  // namespace
}  // namespace qx::cli
