#include "link/Discovery.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "serial/PortList.h"
#include "serial/PortListSource.h"
#include "serial/SerialPort.h"
#include "tests/support/FarEnd.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::FarEnd;
using test::ScriptedDevice;
using test::SimulatedInstrument;
using test::waitUntil;

// The owner's side of the search: a 200 ms probe timer and what it shows. The timer is not
// connected: the tests call probeStep themselves, one tick at a time.
class RecordingView : public DiscoveryView {
  public:
    RecordingView() { timer.setInterval(200); }
    void showPortName(const std::string& name) override { shown.push_back(name); }
    void startProbeTimer() override { timer.start(); }
    void stopProbeTimer() override { timer.stop(); }
    void instrumentFound() override { ++found; }

    QTimer timer;
    std::vector<std::string> shown;
    int found = 0;
};

class DiscoveryTest : public ::testing::Test {
  protected:
    DiscoveryTest() {
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
        port.setReceiveHandler([this](SerialPort& sender, int) {
            const Bytes bytes = sender.readAll();
            seen.insert(seen.end(), bytes.begin(), bytes.end());
            target->received(bytes);
        });
    }
    ~DiscoveryTest() override { setErrorReporter({}); }

    // One tick that probes `device`: returns once its 'N' has arrived.
    void probeTick(FarEnd& device) {
        const std::size_t before = device.received().size();
        discovery.probeStep();
        ASSERT_TRUE(waitUntil([&] { return device.received().size() > before; }));
    }

    std::vector<std::string> ports;  // what the system lists
    SerialPort port;
    RecordingView view;
    Discovery discovery{port, view, [this] { return ports; }, devicePathFor};
    Discovery* target = &discovery;  // the one the port's bytes go to
    Bytes seen;                      // every byte the port received
    std::vector<std::string> reports;
};

const Bytes kProbe{kProbeByte};

TEST_F(DiscoveryTest, FindsTheInstrumentOnTheThirdPortAndLeavesItOpen) {
    FarEnd first;
    FarEnd second;
    SimulatedInstrument instrument;
    ports = {first.path(), second.path(), instrument.path()};

    discovery.startPass();
    EXPECT_TRUE(view.timer.isActive());
    probeTick(first);
    probeTick(second);
    EXPECT_TRUE(instrument.received().empty());  // not opened before the third tick

    probeTick(instrument);
    ASSERT_TRUE(waitUntil([&] { return discovery.DeviceFound(); }));
    EXPECT_FALSE(instrument.model().inBootLoader());

    discovery.probeStep();  // fourth tick: 'Z'
    ASSERT_TRUE(waitUntil([&] { return instrument.model().inBootLoader(); }));
    EXPECT_TRUE(discovery.finished());
    EXPECT_EQ(view.found, 1);
    EXPECT_FALSE(view.timer.isActive());
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.deviceName(), instrument.path());
    EXPECT_EQ(discovery.foundPort(), instrument.path());
    EXPECT_EQ(view.shown, ports);  // the last name shown is the instrument's port

    // Ticks after the end change nothing.
    discovery.probeStep();
    test::processPendingEvents();
    EXPECT_EQ(first.received(), kProbe);
    EXPECT_EQ(second.received(), kProbe);
    EXPECT_EQ(instrument.received(), (Bytes{kProbeByte, kBootByte}));
    EXPECT_TRUE(instrument.model().violations().empty());
    EXPECT_TRUE(reports.empty());
}

// Bytes waiting on a port before it is opened are purged: they neither fake nor hide its answer.
// (What the last port left half-said is a matter of the decoder: tests/link.)
TEST_F(DiscoveryTest, BytesWaitingBeforeTheOpenNeitherFakeNorHideThePortsAnswer) {
    struct Case {
        const char* name;
        Bytes queued;  // waiting on the port before it is opened
        Bytes answer;
        bool identifies;
    };
    const std::vector<Case> cases = {
        {"stale bytes that would end as IWRX", {'I', 'W'}, {'R', 'X', 0x0D}, false},
        {"stale bytes before a real answer", {'?', '?'}, {'I', 'W', 'R', 'X', 0x0D}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device(c.answer);
        ports = {device.path()};
        seen.clear();
        device.send(c.queued);
        discovery.startPass();
        probeTick(device);
        ASSERT_TRUE(waitUntil([&] { return seen.size() >= c.answer.size(); }));
        test::processPendingEvents();
        EXPECT_EQ(seen, c.answer);
        EXPECT_EQ(discovery.DeviceFound(), c.identifies);
        port.close();
    }
}

TEST_F(DiscoveryTest, APortThatCannotBeOpenedIsSkippedWithoutAMessage) {
    SimulatedInstrument instrument;
    ports = {test::missingDevicePath(), instrument.path()};
    discovery.startPass();
    discovery.probeStep();
    EXPECT_FALSE(port.isOpen());
    probeTick(instrument);
    ASSERT_TRUE(waitUntil([&] { return discovery.DeviceFound(); }));
    discovery.probeStep();
    ASSERT_TRUE(waitUntil([&] { return instrument.model().inBootLoader(); }));
    EXPECT_EQ(discovery.foundPort(), instrument.path());
    EXPECT_EQ(view.shown, ports);
    EXPECT_TRUE(reports.empty());
}

// The list from a source that asks the system only after its notice: a port plugged in shows
// in the first pass that starts after the notice, and passes before it ask the system nothing.
TEST_F(DiscoveryTest, APortAddedIsProbedInThePassAfterTheSystemsNoticeAndNotAskedForBefore) {
    FarEnd silent;
    SimulatedInstrument instrument;
    int asked = 0;
    PortListSource source([&] {
        ++asked;
        return ports;
    });
    Discovery watching{port, view, [&] { return source.names(); }, devicePathFor};
    target = &watching;
    const auto probeTick = [&](FarEnd& device) {
        const std::size_t before = device.received().size();
        watching.probeStep();
        ASSERT_TRUE(waitUntil([&] { return device.received().size() > before; }));
    };
    ports = {silent.path()};
    watching.startPass();
    probeTick(silent);

    ports = {silent.path(), instrument.path()};  // plugged in; the system has not said so yet
    for (int pass = 0; pass < 3; ++pass) {
        watching.probeStep();  // the end of the list: a new pass reads the list afresh
        probeTick(silent);
    }
    test::processPendingEvents();
    EXPECT_TRUE(instrument.received().empty());
    EXPECT_EQ(asked, 1);

    source.noticeChange();  // during a pass
    watching.probeStep();   // the next
    EXPECT_EQ(watching.Ports(), ports);
    probeTick(silent);
    probeTick(instrument);
    ASSERT_TRUE(waitUntil([&] { return watching.DeviceFound(); }));
    watching.probeStep();
    ASSERT_TRUE(waitUntil([&] { return instrument.model().inBootLoader(); }));
    EXPECT_EQ(watching.foundPort(), instrument.path());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(silent.received(), Bytes(5, kProbeByte));
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace qx
