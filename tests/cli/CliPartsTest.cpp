// The command line's parts in-process that need a terminal or a port: the bar on a
// terminal, and a whole run through the library as the soak test and the benchmark use it. The
// rest is in CliTextTest.cpp.

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/PortIdentity.h"
#include "cli/Run.h"
#include "link/Frames.h"
#include "link/Text.h"
#include "testkit/PtyPair.h"
#include "tests/cli/CliProcess.h"
#include "tests/cli/ConsoleOutput.h"
#include "tests/support/FarEnd.h"
#include "tests/support/FilePermissions.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx::cli {
namespace {

using test::ConsoleOutput;
using test::feedDownload;

// What the far end of a pty has been sent so far.
std::string drainPty(testkit::PtyPair& pty) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pty.masterFd(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(CliConsole, TheBarFitsTheTerminalsWidth) {
    struct Case {
        unsigned short columns;  // 0: a terminal that does not tell, taken as 80
        bool bar;
    };
    for (const Case& c : {Case{80, true}, Case{40, true}, Case{20, false}, Case{0, true}}) {
        SCOPED_TRACE(c.columns);
        testkit::PtyPair pty;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = c.columns;
        ASSERT_EQ(::ioctl(pty.masterFd(), TIOCSWINSZ, &size), 0);
        std::FILE* err = ::fdopen(::dup(pty.slaveFd()), "w");
        ASSERT_NE(err, nullptr);
        ConsoleOutput streams;
        {
            StdConsole console(streams.out(), err);  // finds the terminal by itself
            feedDownload(console);
        }
        std::fclose(err);

        // Every drawing of the bar (from a CR to the next CR or LF) stays short of the last
        // column, where it would wrap, and still shows the status and the percentage.
        const std::size_t room = (c.columns == 0 ? 80u : c.columns) - 1u;
        const std::string drawn = drainPty(pty);
        int bars = 0;
        std::size_t from = 0;
        while ((from = drawn.find('\r', from)) != std::string::npos) {
            const std::size_t end = drawn.find_first_of("\r\n", from + 1);
            ASSERT_NE(end, std::string::npos) << drawn;
            const std::string bar = drawn.substr(from + 1, end - from - 1);
            EXPECT_LE(bar.size(), room) << bar;
            EXPECT_EQ(bar.rfind("Programming", 0), 0u) << bar;
            EXPECT_NE(bar.find('%'), std::string::npos) << bar;
            EXPECT_EQ(bar.find('[') != std::string::npos, c.bar) << bar;
            ++bars;
            from = end;
        }
        EXPECT_GE(bars, 4);  // each phase's first state and its end, and what the pace allows
        EXPECT_NE(drawn.find("\nUnexpected Response X\n"), std::string::npos) << drawn;
    }
}

// A terminal as far as the console drives one: a character (a UTF-8 sequence) takes a column
// and wraps past the last, CR, LF, cursor up (ESC [ n A), erase to the end of the line (ESC [ K)
// and of the screen (ESC [ J). Nothing scrolls away.
class Screen {
  public:
    explicit Screen(std::size_t columns) : columns_(columns) {}

    void feed(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const char c = bytes[at];
            if (c == '\r') {
                column_ = 0;
                ++at;
            } else if (c == '\n') {
                ++row_;
                ++at;
            } else if (c == '\x1b' && at + 1 < bytes.size() && bytes[at + 1] == '[') {
                std::size_t end = at + 2;
                while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) {
                    ++end;
                }
                const std::string digits = bytes.substr(at + 2, end - at - 2);
                const std::size_t n = digits.empty() ? 1 : std::stoul(digits);
                const char command = end < bytes.size() ? bytes[end] : '?';
                if (command == 'A') {
                    row_ -= std::min(row_, n);
                } else if (command == 'K' || command == 'J') {
                    line(row_).resize(std::min(line(row_).size(), column_));
                    if (command == 'J') {
                        lines_.resize(std::min(lines_.size(), row_ + 1));
                    }
                }
                at = end + 1;
            } else {
                std::size_t end = at + 1;
                while (end < bytes.size() &&
                       (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
                    ++end;
                }
                if (column_ == columns_) {  // past the last column: the line wraps
                    ++row_;
                    column_ = 0;
                }
                std::vector<std::string>& cells = line(row_);
                cells.resize(std::max(cells.size(), column_ + 1), " ");
                cells[column_++] = bytes.substr(at, end - at);
                at = end;
            }
        }
    }

    // The lines as shown, blanks at their ends left out, and the empty lines at the bottom.
    std::vector<std::string> text() const {
        std::vector<std::string> shown;
        for (const std::vector<std::string>& cells : lines_) {
            std::string text;
            for (const std::string& cell : cells) {
                text += cell;
            }
            shown.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
        }
        while (!shown.empty() && shown.back().empty()) {
            shown.pop_back();
        }
        return shown;
    }

  private:
    std::vector<std::string>& line(std::size_t row) {
        if (lines_.size() <= row) {
            lines_.resize(row + 1);
        }
        return lines_[row];
    }

    std::size_t columns_;
    std::vector<std::vector<std::string>> lines_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
};

bool wholeCharacters(const std::string& text) {
    return QString::fromUtf8(text).toUtf8().toStdString() == text;
}

// On a terminal 30 columns wide: the rows of several downloads, their footer and the bar, UTF-8
// in names and status, each drawn many times. No line drawn in place reaches the last column or
// ends inside a character, and the screen shows only what was drawn last, nothing left over.
TEST(CliConsole, OnANarrowTerminalNoLineWrapsAndNoRowIsLeftBehind) {
    constexpr unsigned short kColumns = 30;
    const auto onTerminal = [&](const std::function<void(StdConsole&)>& draw) {
        testkit::PtyPair pty;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = kColumns;
        EXPECT_EQ(::ioctl(pty.masterFd(), TIOCSWINSZ, &size), 0);
        std::FILE* err = ::fdopen(::dup(pty.slaveFd()), "w");
        EXPECT_NE(err, nullptr);
        ConsoleOutput streams;
        {
            StdConsole console(streams.out(), err);
            draw(console);
        }
        std::fclose(err);
        return drainPty(pty);
    };
    // Each drawing: from a CR to the next CR, LF or escape.
    const auto drawings = [](const std::string& drawn) {
        std::vector<std::string> all;
        for (std::size_t from = 0; (from = drawn.find('\r', from)) != std::string::npos;) {
            const std::size_t end = drawn.find_first_of("\r\n\x1b", from + 1);
            all.push_back(drawn.substr(from + 1, end - from - 1));
            from = end;
        }
        return all;
    };
    const std::size_t room = kColumns - 1;

    const std::string slot = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    std::string umlaut = "/dev/tty";
    for (int i = 0; i < 30; ++i) {
        umlaut += "\xC3\x9C";  // Ü
    }
    const std::string status =
        "\xC3\x9C"
        "bertragung l\xC3\xA4uft \xE2\x80\x93 Seite";
    const std::string footer = "12 programmiert \xC2\xB7 1 Fehler \xC2\xB7 2 Ports warten";
    const std::string rowsDrawn = onTerminal([&](StdConsole& console) {
        console.portProgress(slot, "Searching", 0);
        console.footer(footer);
        for (int percent = 0; percent <= 100; percent += 20) {
            console.portProgress(umlaut, status, percent);
            console.portProgress(slot, "Programming Flash", percent);
        }
        console.message("Lost ttyUSB3");
        console.portProgress(slot, "Programming EEPROM", 50);
    });
    for (const std::string& line : drawings(rowsDrawn)) {
        EXPECT_LE(displayWidth(line), room) << line;
        EXPECT_TRUE(wholeCharacters(line)) << line;
    }
    Screen screen(kColumns);
    screen.feed(rowsDrawn);
    // Both rows and the footer cut, the message above them; no piece of an earlier drawing.
    const std::string cutSlot = cutToWidth(slot, room);
    const std::string cutUmlaut = cutToWidth(umlaut, room);
    EXPECT_EQ(screen.text(),
              (std::vector<std::string>{"Lost ttyUSB3", cutSlot, cutUmlaut,
                                        "12 programmiert \xC2\xB7 1 Fehler \xC2\xB7"}))
        << rowsDrawn;
    EXPECT_EQ(displayWidth(cutSlot), room);
    EXPECT_EQ(displayWidth(cutUmlaut), room);

    const std::string barDrawn = onTerminal([&](StdConsole& console) {
        console.progress(status + " 3 von 20", 40);
        console.progress(
            "Pr\xC3\xBC"
            "fe",
            100);
    });
    const std::vector<std::string> bars = drawings(barDrawn);
    ASSERT_GE(bars.size(), 2u) << barDrawn;
    for (const std::string& bar : bars) {
        EXPECT_LE(displayWidth(bar), room) << bar;
        EXPECT_TRUE(wholeCharacters(bar)) << bar;
    }
    EXPECT_EQ(bars.front().substr(bars.front().size() - 4), " 40%") << bars.front();
    Screen bar(kColumns);
    bar.feed(barDrawn);
    EXPECT_EQ(bar.text().back(),
              "Pr\xC3\xBC"
              "fe 100%")
        << barDrawn;
}

// Ports are told apart by the path each name opens, as QSerialPort opens it: pts/N is
// /dev/pts/N even from a folder that holds a pts/N of its own, which ./pts/N names.
TEST(CliPorts, EveryNameThatOpensOneDeviceIsOnePort) {
    testkit::PtyPair pty;
    const std::string device = pty.slavePath();
    const std::string shortName = device.substr(std::string("/dev/").size());
    const std::string missing = test::missingDevicePath().substr(std::string("/dev/").size());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = dir.path().toStdString();
    std::filesystem::create_directories((folder / shortName).parent_path());
    std::ofstream{folder / shortName} << "x";
    std::filesystem::create_symlink(device, folder / "slot");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool onePort;
    };
    const Case cases[] = {
        {"a pty",
         {shortName, device, "/dev//" + shortName, "./slot", (folder / "slot").string()},
         true},
        {"a missing device", {missing, "/dev/" + missing, "/dev//" + missing}, true},
        {"the folder's file", {"./" + shortName, shortName}, false},
        {"two missing devices", {missing, "./" + missing}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> distinct = distinctPorts(c.names);
        EXPECT_EQ(distinct, c.onePort ? std::vector<std::string>{c.names.front()} : c.names);
        for (std::size_t i = 1; i < c.names.size(); ++i) {
            EXPECT_EQ(portIdentity(c.names[i]) == portIdentity(c.names[0]), c.onePort)
                << c.names[i];
        }
    }
    std::filesystem::current_path(before);
}

// What a run tells its watcher, kept.
class RecordingConsole : public Console {
  public:
    void result(const std::string& line) override { results.push_back(line); }
    void message(const std::string& line) override { messages.push_back(line); }
    void progress(const std::string&, int) override { ++progressCalls; }
    void trace(const std::string&) override {}

    std::vector<std::string> results;
    std::vector<std::string> messages;
    int progressCalls = 0;
};

TEST(CliRun, ProgramsThroughTheLibraryAsTheExecutableDoes) {
    test::SimulatedInstrument device;
    const Options options = test::sampleRun({device.path()});
    RecordingConsole console;
    qx::cli::Run session(options, console);
    int signalled = -1;
    QObject::connect(&session, &qx::cli::Run::done, [&](int code) { signalled = code; });

    session.start();
    ASSERT_TRUE(test::waitUntil([&] { return signalled != -1; }));

    EXPECT_EQ(signalled, kProgrammed);
    EXPECT_EQ(session.exitCode(), kProgrammed);
    ASSERT_NE(session.machine(), nullptr);
    EXPECT_EQ(session.machine()->end(), DownloadEnd::Programmed);
    EXPECT_EQ(session.foundPort(), device.path());
    EXPECT_EQ(console.results, std::vector<std::string>{"Version 3.0 Programmed"});
    EXPECT_GT(console.progressCalls, 0);
    EXPECT_EQ(device.model().flashPagesWritten(), session.machine()->flashPages());
    EXPECT_EQ(device.model().eepromPagesWritten(), session.machine()->eepromPages());
    EXPECT_TRUE(device.model().violations().empty());
}

// A named port stays open between its windows while its device is there: no lock file made and
// removed, no line set up again, pass after pass. The system's list is let go after each window,
// so that no other program's device is held. Either way each probe is one 'N', and the run lets
// the port go when it ends.
TEST(CliRun, KeepsANamedPortOpenBetweenProbesAndTheSystemsPortsClosed) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "the system's list");
        test::FarEnd silent;
        const Options options = named ? test::sampleRun({silent.path()}) : test::sampleRun();
        RecordingConsole console;
        qx::cli::Run session(options, console);
        session.setSystemPorts([&] { return std::vector<std::string>{silent.path()}; });

        session.start();
        constexpr std::ptrdiff_t kProbes = 4;
        bool closedBetween = false;
        ASSERT_TRUE(test::waitUntil([&] {
            const Bytes& sent = silent.received();
            const auto probes = std::count(sent.begin(), sent.end(), kProbeByte);
            closedBetween =
                closedBetween || (probes > 0 && test::lockFileOf(silent.path()).isEmpty());
            return probes >= kProbes;
        }));
        EXPECT_EQ(closedBetween, !named);
        EXPECT_EQ(silent.received(), Bytes(kProbes, kProbeByte));

        session.interrupt();
        ASSERT_TRUE(test::waitUntil([&] { return session.isDone(); }));
        EXPECT_TRUE(test::lockFileOf(silent.path()).isEmpty());
    }
}

// A named port kept open is let go when its device goes (the line hangs up) or its name leads to
// another device (a slot's link re-pointed, an adapter swapped), and the name is opened afresh:
// the next device gets the probes, the last one none after it went.
TEST(CliRun, AKeptPortIsLetGoWhenItsDeviceGoesOrItsNameLeadsElsewhere) {
    for (const bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp ? "the line hangs up" : "the name leads elsewhere");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::filesystem::path slot = std::filesystem::path(dir.path().toStdString()) / "slot";
        test::FarEnd first;
        test::FarEnd second;
        std::filesystem::create_symlink(first.path(), slot);
        const Options options = test::sampleRun({slot.string()});
        RecordingConsole console;
        qx::cli::Run session(options, console);
        const auto probes = [](const test::FarEnd& device) {
            return std::count(device.received().begin(), device.received().end(), kProbeByte);
        };

        session.start();
        ASSERT_TRUE(test::waitUntil([&] { return probes(first) >= 2; }));
        if (hangUp) {
            first.hangUp();
        }
        const auto before = probes(first);
        std::filesystem::remove(slot);
        std::filesystem::create_symlink(second.path(), slot);
        ASSERT_TRUE(test::waitUntil([&] { return probes(second) >= 2; }));
        EXPECT_EQ(probes(first), before);
        EXPECT_TRUE(test::lockFileOf(first.path()).isEmpty());

        session.interrupt();
        ASSERT_TRUE(test::waitUntil([&] { return session.isDone(); }));
    }
}

#ifdef __linux__
// Whether the system's ports may be opened is said once; the search's last word names the one
// thing to check: a refused port, refused whatever the others did, or ports that stay silent.
TEST(CliRun, SaysWhyNoneOfTheSystemsPortsAnswered) {
    testkit::PtyPair forbidden;  // a terminal we have no permission for
    ASSERT_EQ(::chmod(forbidden.slavePath().c_str(), 0), 0);
    test::FarEnd silent;  // one we may open; it never answers
    const std::string advice =
        "; add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in again";
    const std::string hint = ": Permission denied" + advice;
    struct Case {
        const char* name;
        std::vector<std::string> ports;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases{
        {"no port could be opened",
         {forbidden.slavePath()},
         {"Cannot open " + forbidden.slavePath() + hint,
          "The instrument did not answer on " + forbidden.slavePath() + " within 1 s" + advice}},
        {"another port could",
         {forbidden.slavePath(), silent.path()},
         {"The instrument did not answer on " + forbidden.slavePath() + ", " + silent.path() +
          " within 1 s" + advice}},
        {"every port could",
         {silent.path()},
         {"The instrument did not answer on " + silent.path() +
          " within 1 s; check that the instrument is on (reset it) and its cable plugged in; "
          "--trace shows what the line carries"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = test::sampleRun();  // no port named: the system's list, several passes
        options.searchTimeoutMs = 1000;
        RecordingConsole console;
        qx::cli::Run session(options, console);
        session.setSystemPorts([&] { return c.ports; });
        const test::UnderFilePermissions asAUser;

        session.start();
        ASSERT_TRUE(test::waitUntil([&] { return session.isDone(); }));
        EXPECT_EQ(session.exitCode(), kNotFound);
        EXPECT_EQ(console.messages, c.messages);
    }
}
#endif

}  // namespace
}  // namespace qx::cli
