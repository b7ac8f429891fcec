#include "serial/DownloadDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "download/HexImage.h"
#include "link/Frames.h"
#include "link/ReplyText.h"
#include "serial/SerialPort.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::SimulatedInstrument;
using test::waitUntil;
using testing::ValuesIn;

// An image of `used` bytes of a pattern that differs by `seed`, so that two instruments
// programmed side by side show whose frames each one took.
HexImage patternImage(int imageSize, int pageSize, int used, int seed) {
    HexImage image;
    image.bytes.assign(static_cast<std::size_t>(imageSize), 0xFF);
    for (int i = 0; i < used; ++i) {
        image.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    image.used = used;
    image.pages = (used + pageSize - 1) / pageSize;
    return image;
}

// What a download shows, and when each write and each step tick came relative to the others.
class RecordingView : public DownloadView {
  public:
    void on(const DownloadEvent& event) override {
        if (const std::optional<std::string> words = statusOf(event)) {
            status = *words;
        }
        if (const auto* write = std::get_if<event::Writing>(&event)) {
            writing(write->bytes);
        } else if (const auto* reply = std::get_if<event::Unexpected>(&event)) {
            unexpected.push_back(unexpectedResponse(reply->line, reply->length));
        } else if (const auto* end = std::get_if<event::Ended>(&event)) {
            ++(end->end == DownloadEnd::Lost ? losses : ends);
            if (end->end == DownloadEnd::Programmed && onFinished) {
                onFinished();
            }
        }
    }
    void writing(ByteView bytes) {
        ++writes;
        const CommandFrame finish = finishFrame();
        if (std::equal(bytes.begin(), bytes.end(), finish.begin(), finish.end())) {
            if (++finishFrames == 1 && beforeFinishFrames) {
                beforeFinishFrames();
            }
        }
        bytesWritten += bytes.size();
    }

    std::string status;
    std::vector<std::string> unexpected;
    int writes = 0;
    std::size_t bytesWritten = 0;  // by the download, before the frame being written
    int finishFrames = 0;
    int ends = 0;                              // programmed, or given up
    int losses = 0;                            // ended by a loss of the line
    std::function<void()> beforeFinishFrames;  // just before the first is written
    std::function<void()> onFinished;
};

// The two ends a download can have: the dialog's, on the tick after the last finish frame,
// and the command line's, as soon as that has left.
struct EndCase {
    const char* name;
    bool endWhenSent;
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

const EndCase kEnds[] = {{"Dialog", false}, {"CommandLine", true}};

// One instrument on its pty, the port to it, and a driver with its view.
struct Station {
    explicit Station(int seed)
        : flash(patternImage(kFlashSize, kFlashPageSize, 3 * kFlashPageSize - 5, seed)),
          eeprom(patternImage(kEepromSize, kEepromPageSize, kEepromPageSize + 1, seed)),
          firmware(firmwareOf(flash, eeprom, 1)),
          driver(view) {
        instrument.model().enterBootLoader();
        port.setDeviceName(instrument.path());
        port.open();
    }

    bool programmed() {
        const auto& f = instrument.model().flash();
        const auto& e = instrument.model().eeprom();
        return driver.machine().end() == DownloadEnd::Programmed &&
               std::equal(flash.bytes.begin(), flash.bytes.begin() + flash.used, f.begin()) &&
               std::equal(eeprom.bytes.begin(), eeprom.bytes.begin() + 2, e.begin()) &&
               std::equal(eeprom.bytes.begin() + 4, eeprom.bytes.begin() + eeprom.used,
                          e.begin() + 4) &&
               instrument.model().violations().empty();
    }

    SimulatedInstrument instrument;
    HexImage flash;
    HexImage eeprom;
    Firmware firmware;
    SerialPort port;
    RecordingView view;
    DownloadDriver driver;
};

TEST(DownloadDriver, SeveralDriversRunSideBySideInOneEventLoop) {
    std::vector<std::unique_ptr<Station>> stations;
    for (int seed = 1; seed <= 3; ++seed) {
        stations.push_back(std::make_unique<Station>(seed));
    }
    for (auto& s : stations) {
        s->driver.start(s->port, s->firmware, false);
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(stations.begin(), stations.end(),
                           [](const auto& s) { return s->view.ends > 0; });
    }));
    for (auto& s : stations) {
        EXPECT_TRUE(s->programmed()) << s->view.status;
        EXPECT_EQ(s->view.status, versionText(s->driver.machine().firmwareVersion()));
        EXPECT_EQ(s->instrument.model().flashPagesWritten(), 3);
        EXPECT_EQ(s->instrument.model().eepromPagesWritten(), 2);
        EXPECT_FALSE(s->driver.stepTimer()->isActive());
        EXPECT_FALSE(s->driver.replyTimer()->isActive());
    }
}

// The dialog ends a download on the tick after the second finish frame; the command line as
// soon as that frame has left, with no tick between.
TEST(DownloadDriver, EndsOnTheNextTickOrAsSoonAsTheFinishFramesHaveLeft) {
    for (const bool whenSent : {false, true}) {
        SCOPED_TRACE(whenSent ? "when sent" : "on the tick");
        Station s(1);
        s.driver.setEndWhenSent(whenSent);
        int ticksFromLastFrame = 0;  // runs after the driver's own handler of the tick
        QObject::connect(s.driver.stepTimer(), &QTimer::timeout, [&] {
            if (s.view.finishFrames == 2) {
                ++ticksFromLastFrame;
            }
        });
        s.driver.start(s.port, s.firmware, false);
        ASSERT_TRUE(waitUntil([&] { return s.view.ends > 0; }));
        EXPECT_TRUE(s.programmed());
        EXPECT_EQ(ticksFromLastFrame, whenSent ? 1 : 2) << "the tick that sent it, then one more";
        ASSERT_TRUE(waitUntil([&] { return s.instrument.model().finishFrames() == 2; }))
            << "both finish frames reach the instrument";
    }
}

class DownloadDriverEnd : public testing::TestWithParam<EndCase> {};

// However late the frames go, the end waits for them: a unit is reported programmed with both
// finish frames at the far end, read or waiting to be read.
TEST_P(DownloadDriverEnd, ComesOnlyOnceTheFinishFramesHaveReachedTheFarEnd) {
    Station s(1);
    s.driver.setEndWhenSent(GetParam().endWhenSent);
    // The instrument stops reading just before the finish frames: they wait in our port.
    s.view.beforeFinishFrames = [&] { s.instrument.stall(); };
    int ticksFromLastFrame = 0;  // runs after the driver's own handler of the tick
    QObject::connect(s.driver.stepTimer(), &QTimer::timeout, [&] {
        // The instrument reads again after the tick on which the dialog used to end.
        if (s.view.finishFrames == 2 && ++ticksFromLastFrame == (GetParam().endWhenSent ? 1 : 2)) {
            s.instrument.unstall();
        }
    });
    bool reachedFarEnd = false;
    int finishFramesAtFarEnd = -1;
    s.view.onFinished = [&] {
        reachedFarEnd = s.instrument.receiveUntil(s.view.bytesWritten);
        finishFramesAtFarEnd = s.instrument.model().finishFrames();
    };
    s.driver.start(s.port, s.firmware, false);
    ASSERT_TRUE(waitUntil([&] { return s.view.ends > 0; }));
    EXPECT_TRUE(s.programmed());
    EXPECT_TRUE(reachedFarEnd) << "every byte written had left our side";
    EXPECT_EQ(finishFramesAtFarEnd, 2);
    EXPECT_EQ(s.driver.machine().end(), DownloadEnd::Programmed);
}

struct StallCase {
    const char* name;
    bool programmed;  // what the download must end as
    std::function<void(SerialPort& port, DownloadDriver& driver, test::FarEnd& far)> act;
};

class DownloadDriverStall : public testing::TestWithParam<EndCase> {};

// The finish frames never leave: the port's write time-out gives them up, or the driver's own
// limit passes. The unit has not got them, so it is not programmed, and they are not sent
// later either. A unit that goes away meanwhile has been programmed (it may restart the moment
// it has the first).
TEST_P(DownloadDriverStall, FinishFramesThatNeverLeaveEndTheDownloadAsALoss) {
    const StallCase cases[] = {
        {"PortGivesUp", false,
         [](SerialPort& port, DownloadDriver&, test::FarEnd&) {
             auto* timeout = port.findChild<QTimer*>(QStringLiteral("writeTimeout"));
             ASSERT_TRUE(timeout->isActive());
             ASSERT_TRUE(QMetaObject::invokeMethod(timeout, "timeout"));
         }},
        {"SendLimitPasses", false,
         [](SerialPort&, DownloadDriver& driver, test::FarEnd&) {
             auto* limit = driver.findChild<QTimer*>(QStringLiteral("sendLimit"));
             ASSERT_TRUE(QMetaObject::invokeMethod(limit, "timeout"));
         }},
        {"FarEndGoesAway", true,
         [](SerialPort&, DownloadDriver&, test::FarEnd& far) { far.hangUp(); }},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        Station s(1);
        s.driver.setEndWhenSent(GetParam().endWhenSent);
        s.view.beforeFinishFrames = [&] { s.instrument.stall(); };
        std::vector<QString> lost;
        QObject::connect(&s.driver, &DownloadDriver::connectionLost,
                         [&](const QString&, const QString& what) { lost.push_back(what); });
        s.driver.start(s.port, s.firmware, false);
        ASSERT_TRUE(waitUntil([&] {
            return s.view.finishFrames == 2 && !s.driver.stepTimer()->isActive() &&
                   s.driver.findChild<QTimer*>(QStringLiteral("sendLimit"))->isActive();
        }));
        ASSERT_GT(s.port.bytesToWrite(), 0);
        EXPECT_EQ(s.view.ends, 0);

        c.act(s.port, s.driver, s.instrument);
        ASSERT_TRUE(waitUntil([&] { return !lost.empty() || s.view.ends > 0; }));
        test::processPendingEvents();
        if (c.programmed) {
            EXPECT_EQ(s.view.ends, 1);
            EXPECT_TRUE(s.programmed());
            continue;
        }
        EXPECT_EQ(s.view.ends, 0) << "never reported programmed";
        EXPECT_EQ(s.view.losses, 1);
        EXPECT_EQ(s.driver.machine().end(), DownloadEnd::Lost);
        EXPECT_EQ(s.view.status, "Connection lost");
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost.front(), DownloadDriver::kFinishNotSent);
        EXPECT_EQ(s.driver.port(), nullptr);

        // The line takes bytes again, and the port is closed as the owner does.
        s.instrument.unstall();
        s.port.close();
        test::processPendingEvents();
        const std::size_t beforeTheFrames = s.view.bytesWritten - 2 * kFrameSize;
        EXPECT_TRUE(s.instrument.receiveUntil(beforeTheFrames));
        EXPECT_EQ(s.instrument.received().size(), beforeTheFrames)
            << "the frames were not sent after the end";
        EXPECT_EQ(s.instrument.model().finishFrames(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, DownloadDriverEnd, ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Ends, DownloadDriverStall, ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadDriver, WhenSentCallsBackFromTheEventLoopOnceTheBytesHaveLeft) {
    SimulatedInstrument instrument;
    SerialPort port;
    port.setDeviceName(instrument.path());
    port.open();
    RecordingView view;
    DownloadDriver driver(view);

    port.writeByte(kProbeByte);
    int called = 0;
    driver.whenSent(port, [&] { ++called; });
    EXPECT_EQ(called, 0) << "never from inside the caller";
    ASSERT_TRUE(waitUntil([&] { return called > 0; }));
    EXPECT_TRUE(port.outputSent());
    ASSERT_TRUE(waitUntil([&] { return !instrument.received().empty(); }));

    // A later call replaces an earlier one; stop() cancels what waits.
    driver.whenSent(port, [&] { called += 10; });
    driver.whenSent(port, [&] { called += 100; });
    ASSERT_TRUE(waitUntil([&] { return called > 1; }));
    EXPECT_EQ(called, 101);
    driver.whenSent(port, [&] { called += 1000; });
    driver.stop(DownloadDriver::Pending::Keep);
    test::processPendingEvents();
    EXPECT_EQ(called, 101);
}

}  // namespace
}  // namespace qx
