#include "serial/SerialPort.h"

#include <QTimer>

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "testkit/PtyPair.h"
#include "tests/support/FarEnd.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::FarEnd;
using test::waitUntil;

Bytes everyByteValue() {
    Bytes all(256);
    std::iota(all.begin(), all.end(), std::uint8_t{0});
    return all;
}

class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
    }
    void TearDown() override { setErrorReporter({}); }

    void openOnDevice() {
        port.setDeviceName(device.path());
        port.open();
    }

    FarEnd device;  // silent; records what we send
    SerialPort port;
    std::vector<std::string> reports;
};

TEST_F(SerialPortTest, OpensAPseudoTerminalWithTheLineSettings) {
    // A pty has no modem lines and no low-latency flag: neither may fail the open.
    openOnDevice();
    ASSERT_TRUE(port.isOpen());

    termios settings{};
    ASSERT_EQ(::tcgetattr(device.pty().slaveFd(), &settings), 0);
    EXPECT_EQ(::cfgetospeed(&settings), speed_t{B500000});
    EXPECT_EQ(::cfgetispeed(&settings), speed_t{B500000});
    EXPECT_EQ(settings.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_TRUE(settings.c_cflag & CSTOPB);
    EXPECT_FALSE(settings.c_cflag & PARENB);
    EXPECT_FALSE(settings.c_cflag & CRTSCTS);
    EXPECT_FALSE(settings.c_iflag & (IXON | IXOFF));
    EXPECT_TRUE(reports.empty());

    port.close();
    EXPECT_FALSE(port.isOpen());
    port.close();  // closing a closed port is no error
}

TEST_F(SerialPortTest, WritesEveryByteValueUnchanged) {
    openOnDevice();
    const Bytes all = everyByteValue();
    port.write(all);
    port.writeByte(0x5A);

    Bytes expected = all;
    expected.push_back(0x5A);
    ASSERT_TRUE(waitUntil([&] { return device.received().size() >= expected.size(); }));
    EXPECT_EQ(device.received(), expected);

    // Once everything went out, the write time-out is off: it must not discard a later write.
    auto* timeout = port.findChild<QTimer*>(QStringLiteral("writeTimeout"));
    ASSERT_NE(timeout, nullptr);
    EXPECT_TRUE(waitUntil([&] { return !timeout->isActive(); }));
}

TEST_F(SerialPortTest, HandlerSeesWhatTheFarEndSendsWithSenderAndCount) {
    openOnDevice();
    Bytes got;
    int counted = 0;
    port.setReceiveHandler([&](SerialPort& sender, int count) {
        EXPECT_EQ(&sender, &port);
        EXPECT_EQ(count, sender.bytesAvailable());
        counted += count;
        for (int i = 0; i < count; ++i) {
            std::uint8_t byte = 0;
            ASSERT_TRUE(sender.readByte(byte));
            got.push_back(byte);
        }
    });

    device.send(everyByteValue());
    ASSERT_TRUE(waitUntil([&] { return got.size() >= 256; }));
    EXPECT_EQ(got, everyByteValue());
    EXPECT_EQ(counted, 256);
    std::uint8_t byte = 0;
    EXPECT_FALSE(port.readByte(byte));  // nothing left: a read returns at once
    EXPECT_TRUE(port.readAll().empty());
}

TEST_F(SerialPortTest, HandlerCanBeReplacedAndRemovedAtRunTime) {
    openOnDevice();
    std::string seenByFirst;
    std::string seenBySecond;
    port.setReceiveHandler([&](SerialPort& sender, int) {
        for (std::uint8_t b : sender.readAll()) {
            seenByFirst += static_cast<char>(b);
        }
    });
    device.send(Bytes{'a'});
    ASSERT_TRUE(waitUntil([&] { return seenByFirst == "a"; }));

    // The second handler removes itself while it runs, as the dialog does at the end.
    port.setReceiveHandler([&, marker = std::string("!")](SerialPort& sender, int) {
        sender.clearReceiveHandler();
        for (std::uint8_t b : sender.readAll()) {
            seenBySecond += static_cast<char>(b);
        }
        seenBySecond += marker;  // its closure must still be alive here
    });
    device.send(Bytes{'b'});
    ASSERT_TRUE(waitUntil([&] { return seenBySecond == "b!"; }));

    // Without a handler the bytes wait for the next one.
    device.send(Bytes{'c'});
    ASSERT_TRUE(waitUntil([&] { return port.bytesAvailable() == 1; }));
    int countSeen = 0;
    Bytes third;
    port.setReceiveHandler([&](SerialPort& sender, int count) {
        countSeen = count;
        third = sender.readAll();
    });
    device.send(Bytes{'d'});
    ASSERT_TRUE(waitUntil([&] { return third.size() == 2; }));
    EXPECT_EQ(countSeen, 2);
    EXPECT_EQ(third, (Bytes{'c', 'd'}));
    EXPECT_EQ(seenByFirst, "a");
    EXPECT_EQ(seenBySecond, "b!");
}

TEST_F(SerialPortTest, HandlerThatReadsOnlyPartIsCalledAgainForTheRest) {
    openOnDevice();
    Bytes got;
    port.setReceiveHandler([&](SerialPort& sender, int) {
        std::uint8_t byte = 0;
        if (sender.readByte(byte)) {
            got.push_back(byte);
        }
    });
    device.send(Bytes{'x', 'y', 'z'});
    ASSERT_TRUE(waitUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (Bytes{'x', 'y', 'z'}));
}

TEST_F(SerialPortTest, ExceptionFromHandlerIsReportedAndLaterNotificationsStillCome) {
    openOnDevice();
    int calls = 0;
    port.setReceiveHandler([&](SerialPort& sender, int) {
        ++calls;
        sender.readAll();
        if (calls == 1) {
            throw std::runtime_error("reply not understood");
        }
    });
    device.send(Bytes{'1'});
    ASSERT_TRUE(waitUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports, std::vector<std::string>{"reply not understood"});

    device.send(Bytes{'2'});
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(SerialPortTest, PurgeDiscardsWhatIsWaiting) {
    openOnDevice();
    device.send(Bytes{'o', 'l', 'd'});
    ASSERT_TRUE(waitUntil([&] { return port.bytesAvailable() == 3; }));
    port.purge(Direction::Input);
    EXPECT_EQ(port.bytesAvailable(), 0);

    device.send(Bytes{'o', 'l', 'd'});
    ASSERT_TRUE(waitUntil([&] { return port.bytesAvailable() == 3; }));
    port.purge(Direction::Both);
    EXPECT_EQ(port.bytesAvailable(), 0);

    Bytes got;
    port.setReceiveHandler([&](SerialPort& sender, int) {
        const Bytes more = sender.readAll();
        got.insert(got.end(), more.begin(), more.end());
    });
    device.send(Bytes{'n'});
    ASSERT_TRUE(waitUntil([&] { return !got.empty(); }));
    EXPECT_EQ(got, Bytes{'n'});
}

TEST(SerialPortStalledLine, OutputWaitingForTheTimeoutIsGivenUpWithoutAnError) {
    // Nobody reads the master: the pty fills up and our output backs up behind it.
    testkit::PtyPair pty;
    SerialPort port;
    port.setDeviceName(pty.slavePath());
    port.open();
    const Bytes block(64 * 1024, 0x55);
    for (int i = 0; i < 8; ++i) {
        port.write(block);
    }
    ASSERT_GT(port.bytesToWrite(), 0);
    auto* timeout = port.findChild<QTimer*>(QStringLiteral("writeTimeout"));
    ASSERT_NE(timeout, nullptr);
    ASSERT_TRUE(timeout->isActive());

    ASSERT_TRUE(QMetaObject::invokeMethod(timeout, "timeout"));  // the time-out, now
    EXPECT_EQ(port.bytesToWrite(), 0);
    EXPECT_TRUE(port.isOpen());
    EXPECT_NO_THROW(port.write(block));  // the port is still usable
    port.purge(Direction::Output);
    EXPECT_EQ(port.bytesToWrite(), 0);
}

// Qt drops what waits in its buffer when it closes a port: the last bytes written (a finish
// frame, a probe) would never go out.
TEST_F(SerialPortTest, CloseSendsWhatWasWrittenBeforeIt) {
    openOnDevice();
    port.writeByte(kProbeByte);  // goes at once
    ASSERT_TRUE(waitUntil([&] { return !device.received().empty(); }));
    device.stall();
    port.write(Bytes{'Z', 'Z'});
    ASSERT_EQ(port.bytesToWrite(), 2) << "waits in the port";
    device.unstall();  // room again, but only the event loop would tell the port
    port.close();
    EXPECT_FALSE(port.isOpen());
    ASSERT_TRUE(waitUntil([&] { return device.received().size() >= 3; }));
    EXPECT_EQ(device.received(), (Bytes{kProbeByte, 'Z', 'Z'}));
}

// A far end that never reads again holds the close only for its bound, and what it kept does
// not land in the next conversation on the line.
TEST_F(SerialPortTest, CloseOfAStalledLineDropsWhatItKept) {
    openOnDevice();
    device.stall();
    port.write(Bytes(4096, 'Z'));
    ASSERT_GT(port.bytesToWrite(), 0);
    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.bytesToWrite(), 0);

    device.unstall();
    port.open();
    port.writeByte(kProbeByte);
    ASSERT_TRUE(waitUntil([&] { return !device.received().empty(); }));
    test::processPendingEvents();
    EXPECT_EQ(device.received(), Bytes{kProbeByte});
    EXPECT_TRUE(reports.empty());
}

struct LossCase {
    const char* name;
    bool writeFirst;  // the loss is met by a write before the read side notices
};

void PrintTo(const LossCase& c, std::ostream* out) {
    *out << c.name;
}

class SerialPortLossTest : public SerialPortTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(SerialPortLossTest, FarEndGoingAwayClosesThePortAndIsSignalledOnce) {
    openOnDevice();
    std::vector<QString> lost;
    QObject::connect(&port, &SerialPort::portLost,
                     [&](const QString& reason) { lost.push_back(reason); });

    device.hangUp();
    if (GetParam().writeFirst) {
        EXPECT_NO_THROW(port.writeByte(0x4E));
    }
    ASSERT_TRUE(waitUntil([&] { return !lost.empty(); }));
    // What happened, and no reason left over from an unrelated call (errno after the low-latency
    // request, an EAGAIN from an earlier read).
    EXPECT_EQ(lost.front(), QStringLiteral("the device was disconnected or closed"));
    EXPECT_FALSE(port.isOpen());

    // The owner may still write once or twice before it has stopped: no storm of errors.
    EXPECT_NO_THROW(port.writeByte(0x4E));
    EXPECT_NO_THROW(port.write(everyByteValue()));
    test::processPendingEvents();
    EXPECT_EQ(lost.size(), 1u);
    EXPECT_TRUE(reports.empty());

    // A new open ends the loss: a failed one leaves an ordinary closed port...
    port.setDeviceName(test::missingDevicePath());
    EXPECT_THROW(port.open(), SerialError);
    EXPECT_THROW(port.writeByte(0x4E), SerialError);
    // ...and the search that follows can open the next device and talk to it.
    FarEnd next;
    port.setDeviceName(next.path());
    port.open();
    port.writeByte(0x4E);
    ASSERT_TRUE(waitUntil([&] { return next.received() == Bytes{0x4E}; }));
    EXPECT_EQ(lost.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Loss, SerialPortLossTest,
                         ::testing::Values(LossCase{"NoticedByReading", false},
                                           LossCase{"NoticedByWriting", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPortTest, OpenFailureNamesThePortAndTheReasonAndStaysClosed) {
    using Kind = SerialError::Kind;
    struct Case {
        std::string device;
        std::string reason;  // empty: any reason the system gives
        Kind kind;
    };
    SerialPort holder;  // keeps the pty busy for the last case
    holder.setDeviceName(device.path());
    holder.open();
    // Not a terminal: a plain file of our own (a shared one like /dev/null would share Qt's
    // lock file with other tests running at the same time).
    const std::string notATerminal =
        std::filesystem::temp_directory_path() / ("qx-not-a-tty-" + std::to_string(::getpid()));
    std::ofstream{notATerminal} << "x";
    const std::string folder = notATerminal + "-folder";
    std::filesystem::create_directory(folder);
    std::vector<Case> cases = {
        {test::missingDevicePath(), "No such file or directory", Kind::NotFound},
        // What opens but is no terminal: a file, a folder, and a character device without
        // terminal settings (no other test opens /dev/full as a port, so its lock is ours).
        {notATerminal, "not a serial port", Kind::NotSerial},
        {folder, "not a serial port", Kind::NotSerial},
        {"/dev/full", "not a serial port", Kind::NotSerial},
        {device.path(), "", Kind::Busy},  // locked by the holder
    };
    // A device this user may not open. Root passes every mode check, but not a read-only sysfs
    // attribute opened for writing.
    const std::string refused = ::geteuid() == 0 ? "/sys/kernel/notes" : notATerminal + "-refused";
    if (::geteuid() != 0) {
        std::ofstream{refused} << "x";
        std::filesystem::permissions(refused, std::filesystem::perms::none);
    }
    if (std::filesystem::exists(refused)) {
        cases.push_back({refused, "Permission denied", Kind::Permission});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        SerialPort failing;
        failing.setDeviceName(c.device);
        try {
            failing.open();
            ADD_FAILURE() << "open succeeded";
        } catch (const SerialError& e) {
            EXPECT_EQ(e.port(), c.device);
            EXPECT_FALSE(e.reason().empty());
            if (!c.reason.empty()) {
                EXPECT_EQ(e.reason(), c.reason);
            }
            EXPECT_EQ(std::string(e.what()), "Cannot open " + c.device + ": " + e.reason());
            EXPECT_EQ(e.kind(), c.kind);
        }
        EXPECT_FALSE(failing.isOpen());
        EXPECT_NO_THROW(failing.close());
        try {
            failing.writeByte(0x4E);
            ADD_FAILURE() << "write on a closed port succeeded";
        } catch (const SerialError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot write to " + c.device + ": the port is not open");
        }
    }
    EXPECT_TRUE(holder.isOpen());
    std::filesystem::remove(notATerminal);
    std::filesystem::remove(folder);
    if (::geteuid() != 0) {
        std::filesystem::remove(refused);
    }
}

}  // namespace
}  // namespace qx
