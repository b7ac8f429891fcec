// Ports the command line cannot have, as the field leaves them: another program's lock file on
// it, a lock file left by a process that has ended and that this user may not remove (another
// user's, in the sticky lock folder), and a UART that cannot run the line's speed. Each is said
// for what it is, the group's advice only where the device itself refused us, and nothing
// reaches the far end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "link/Bytes.h"
#include "serial/SerialPort.h"
#include "testkit/ChildProcess.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/FarEnd.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::FarEnd;
using test::kEep;
using test::kHex;
using test::Outcome;
using test::Process;
using test::qs;

// Where Qt SerialPort keeps the device's lock: found while a port of ours holds it.
std::string lockPathOf(const std::string& device) {
    SerialPort port;
    port.setDeviceName(device);
    port.open();
    return test::lockFileOf(device).toStdString();
}

// A lock file of our own making, removed at the end whatever the test did.
class LockFile {
  public:
    LockFile(std::string path, const std::string& text) : path_(std::move(path)) {
        std::ofstream(path_) << text;
    }
    ~LockFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A PID no process can have: above the system's limit.
long deadPid() {
    long limit = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> limit;
    return limit + 1;
}

bool mentions(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST(RefusedPort, ALockFileSaysWhoHoldsThePortOrThatItIsStale) {
    testkit::ChildProcess holder("/bin/sleep", {"60"}, {});
    enum class Pid { Sleep, Ours, Dead };
    struct Case {
        const char* what;
        Pid pid;             // what the lock names: the sleeping holder, this test, or nothing
        const char* format;  // the lock's text, from the PID and the host
        bool locked;         // held as a Qt program holds it (flock) while it has the port
        bool asNobody;       // another user, who may not remove root's file in the sticky folder
    };
    // The desktop program's lock names "QX Booter", not its file: Qt takes that for a PID now
    // running another program, and only the flock keeps it.
    const std::vector<Case> cases = {
        {"a live program's lock, as Qt writes it", Pid::Sleep, "%ld\nsleep\n%s\n", false, false},
        {"a live Qt program whose name is not its file's", Pid::Ours, "%ld\nQX Booter\n%s\n", true,
         false},
        {"a dead process's lock another user left", Pid::Dead, "%ld\nqxbooter-cli\n%s\n", false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)) {
            std::printf("skipped: %s needs root and setpriv\n", c.what);
            continue;
        }
        FarEnd device;
        const std::string lockPath = lockPathOf(device.path());
        ASSERT_FALSE(lockPath.empty());
        const long pid = c.pid == Pid::Sleep  ? static_cast<long>(holder.pid())
                         : c.pid == Pid::Ours ? static_cast<long>(::getpid())
                                              : deadPid();
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);  // Qt judges a lock from another host by age only
        char text[512];
        std::snprintf(text, sizeof text, c.format, pid, host);
        const LockFile lock(lockPath, text);
        const int held = c.locked ? ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (c.locked) {
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        QStringList arguments{QStringLiteral(QXBOOTER_CLI_PATH),
                              QStringLiteral("--port"),
                              qs(device.path()),
                              QStringLiteral("--flash"),
                              kHex,
                              QStringLiteral("--eeprom"),
                              kEep,
                              QStringLiteral("--search-timeout"),
                              QStringLiteral("5")};
        QString program = arguments.takeFirst();
        if (c.asNobody) {
            ASSERT_EQ(::chmod(device.path().c_str(), 0666), 0);  // the device is no obstacle
            arguments =
                QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                            QStringLiteral("--clear-groups"), program} +
                arguments;
            program = QStringLiteral("/usr/bin/setpriv");
        }
        const std::string why = c.pid == Pid::Dead
                                    ? "stale lock file " + lockPath + " cannot be removed"
                                    : "in use by PID " + std::to_string(pid) + " (" +
                                          (c.pid == Pid::Sleep ? "sleep" : "cli_tests") + ")";
        Process cli(program, arguments);
        const Outcome outcome = cli.wait();
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.exitCode, 3) << outcome.err;  // not found: the only port failed
        EXPECT_TRUE(mentions(outcome.err, "Cannot open " + device.path() + ": " + why + "\n"))
            << outcome.err;
        EXPECT_FALSE(mentions(outcome.err, "dialout")) << outcome.err;
        test::processPendingEvents();
        EXPECT_TRUE(device.received().empty());
        EXPECT_TRUE(std::ifstream(lockPath).good());  // another's lock is left alone
        if (held >= 0) {
            ::close(held);
        }
    }
}

// The bytes a UART's driver has sent (tx in /proc/tty/driver/serial); none where unreadable.
std::optional<long> uartSent(int line) {
    std::ifstream in("/proc/tty/driver/serial");
    const std::string prefix = std::to_string(line) + ":";
    for (std::string text; std::getline(in, text);) {
        const std::size_t tx = text.find(" tx:");
        if (text.rfind(prefix, 0) == 0 && tx != std::string::npos) {
            return std::stol(text.substr(tx + 4));
        }
    }
    return std::nullopt;
}

TEST(RefusedPort, AUartThatCannotRunTheSpeedIsSaidOnceAndNeverProbed) {
    if (!test::ttyS0RefusesTheSpeed()) {
        GTEST_SKIP() << "no /dev/ttyS0 that refuses 500000 baud here";
    }
    // Another program probing it (on a shared machine) would hold it and send bytes of its own.
    const auto othersUseIt = [] { return !test::lockFileOf("/dev/ttyS0").isEmpty(); };
    if (othersUseIt()) {
        GTEST_SKIP() << "another program uses /dev/ttyS0";
    }
    FarEnd slot;  // silent: its probes show the passes go on
    const std::optional<long> sentBefore = uartSent(0);
    Process cli(QStringLiteral(QXBOOTER_CLI_PATH),
                {QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("/dev/ttyS0"),
                 QStringLiteral("--port"), qs(slot.path()), QStringLiteral("--flash"), kHex,
                 QStringLiteral("--eeprom"), kEep});
    // Several passes: the refused port is tried in the first and left out of the others.
    ASSERT_TRUE(test::waitUntil([&] { return slot.received().size() >= 4; }, 20000));
    cli.signal(SIGTERM);
    const Outcome outcome = cli.wait();
    ASSERT_TRUE(outcome.finished);
    if (mentions(outcome.err, "/dev/ttyS0: in use") || othersUseIt()) {
        GTEST_SKIP() << "another program used /dev/ttyS0 meanwhile";
    }
    const std::vector<std::string> lines = outcome.errLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("/dev/ttyS0: cannot run at 500000 baud; skipped")),
              1)
        << outcome.err;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return mentions(l, "ttyS0"); }),
              1)
        << outcome.err;
    if (sentBefore) {
        EXPECT_EQ(uartSent(0), sentBefore);  // not a byte at another speed
    }
    EXPECT_EQ(slot.received(), Bytes(slot.received().size(), 'N'));
}

}  // namespace
}  // namespace qx
