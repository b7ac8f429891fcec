#include "link/Discovery.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "serial/PortList.h"
#include "serial/SerialPort.h"
#include "tests/support/FarEnd.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimulatedInstrument.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::FarEnd;
using test::ScriptedDevice;
using test::SimulatedInstrument;
using test::waitUntil;

// The owner's side of the search: a 200 ms probe timer and what it shows. The timer is not
// connected: the tests call Timer1Find themselves, one tick at a time.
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
            received += bytes.size();
            seen.insert(seen.end(), bytes.begin(), bytes.end());
            discovery.ComPortRxChar(bytes);
        });
    }
    ~DiscoveryTest() override { setErrorReporter({}); }

    // One tick that probes `device`: returns once its 'N' has arrived.
    void probeTick(FarEnd& device) {
        const std::size_t before = device.received().size();
        discovery.Timer1Find();
        ASSERT_TRUE(waitUntil([&] { return device.received().size() > before; }));
    }

    std::vector<std::string> ports;  // what the system lists
    int listings = 0;
    SerialPort port;
    RecordingView view;
    Discovery discovery{port, view,
                        [this] {
                            ++listings;
                            return ports;
                        },
                        devicePathFor};
    std::size_t received = 0;  // bytes handed to the probe decoder
    Bytes seen;                // and the bytes themselves
    std::vector<std::string> reports;
};

const Bytes kProbe{kProbeByte};

TEST_F(DiscoveryTest, FindsTheInstrumentOnTheThirdPortAndLeavesItOpen) {
    FarEnd first;
    FarEnd second;
    SimulatedInstrument instrument;
    ports = {first.path(), second.path(), instrument.path()};

    discovery.FormCreate();
    EXPECT_TRUE(view.timer.isActive());
    probeTick(first);
    probeTick(second);
    EXPECT_TRUE(instrument.received().empty());  // not opened before the third tick

    probeTick(instrument);
    ASSERT_TRUE(waitUntil([&] { return discovery.DeviceFound(); }));
    EXPECT_FALSE(instrument.model().inBootLoader());

    discovery.Timer1Find();  // fourth tick: 'Z'
    ASSERT_TRUE(waitUntil([&] { return instrument.model().inBootLoader(); }));
    EXPECT_TRUE(discovery.Finished());
    EXPECT_EQ(view.found, 1);
    EXPECT_FALSE(view.timer.isActive());
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.deviceName(), instrument.path());
    EXPECT_EQ(discovery.FoundPort(), instrument.path());
    EXPECT_EQ(view.shown, ports);  // the last name shown is the instrument's port

    // Ticks after the end change nothing.
    discovery.Timer1Find();
    test::processPendingEvents();
    EXPECT_EQ(first.received(), kProbe);
    EXPECT_EQ(second.received(), kProbe);
    EXPECT_EQ(instrument.received(), (Bytes{kProbeByte, kBootByte}));
    EXPECT_TRUE(instrument.model().violations().empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(DiscoveryTest, OnlyTheExactIdentificationLineFindsTheInstrument) {
    struct Case {
        const char* name;
        Bytes answer;
        bool identifies;
    };
    const std::vector<Case> cases = {
        {"exact", {'I', 'W', 'R', 'X', 0x0D}, true},
        {"one more letter", {'I', 'W', 'R', 'X', 'Y', 0x0D}, false},
        {"escaped CR is data", {'I', 'W', 'R', 'X', 0x21, 0xF2, 0x0D}, false},
        {"no line end", {'I', 'W', 'R', 'X'}, false},
        {"leading byte", {'?', 'I', 'W', 'R', 'X', 0x0D}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device(c.answer);
        ports = {device.path()};
        received = 0;
        discovery.FormCreate();
        probeTick(device);
        ASSERT_TRUE(waitUntil([&] { return received == c.answer.size(); }));
        EXPECT_EQ(discovery.DeviceFound(), c.identifies);

        discovery.Timer1Find();
        if (c.identifies) {
            EXPECT_TRUE(discovery.Finished());
            ASSERT_TRUE(waitUntil([&] { return device.received().size() == 2; }));
            EXPECT_EQ(device.received().back(), kBootByte);
        } else {
            EXPECT_FALSE(discovery.Finished());
            EXPECT_EQ(device.received(), kProbe);  // no 'Z' ever goes to a stranger
        }
        port.close();
    }
}

TEST_F(DiscoveryTest, WhatOnePortLeftNeitherFakesNorHidesTheNextPortsAnswer) {
    struct Case {
        const char* name;
        Bytes firstAnswers;  // the first port's answer to the probe, left unfinished
        Bytes queued;        // waiting on the second port before it is opened
        Bytes secondAnswers;
        bool identifies;
    };
    const std::vector<Case> cases = {
        {"half a line, ended by the next port", {'I', 'W'}, {}, {'R', 'X', 0x0D}, false},
        {"half a line before a real answer", {'?', '?'}, {}, {'I', 'W', 'R', 'X', 0x0D}, true},
        {"an escape left open", {'?', 0x21}, {}, {'I', 'W', 'R', 'X', 0x0D}, true},
        {"stale bytes that would end as IWRX", {}, {'I', 'W'}, {'R', 'X', 0x0D}, false},
        {"stale bytes before a real answer", {}, {'?', '?'}, {'I', 'W', 'R', 'X', 0x0D}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice first(c.firstAnswers);
        ScriptedDevice second(c.secondAnswers);
        ports = {first.path(), second.path()};
        seen.clear();
        discovery.FormCreate();
        probeTick(first);
        ASSERT_TRUE(waitUntil([&] { return seen == c.firstAnswers; }));

        second.send(c.queued);
        probeTick(second);
        ASSERT_TRUE(waitUntil([&] {
            return seen.size() >= c.secondAnswers.size() &&
                   std::equal(c.secondAnswers.rbegin(), c.secondAnswers.rend(), seen.rbegin());
        }));
        EXPECT_EQ(discovery.DeviceFound(), c.identifies);
        port.close();
    }
}

TEST_F(DiscoveryTest, WithNoPortsTheListIsReadAgainOnEveryTick) {
    discovery.FormCreate();
    EXPECT_EQ(listings, 1);
    for (int tick = 0; tick < 5; ++tick) {
        discovery.Timer1Find();
    }
    EXPECT_EQ(listings, 6);
    EXPECT_TRUE(view.shown.empty());
    EXPECT_FALSE(discovery.DeviceFound());
    EXPECT_TRUE(view.timer.isActive());
    EXPECT_EQ(view.found, 0);
    EXPECT_FALSE(port.isOpen());
}

TEST_F(DiscoveryTest, APortThatCannotBeOpenedIsSkippedWithoutAMessage) {
    SimulatedInstrument instrument;
    ports = {test::missingDevicePath(), instrument.path()};
    discovery.FormCreate();
    discovery.Timer1Find();
    EXPECT_FALSE(port.isOpen());
    probeTick(instrument);
    ASSERT_TRUE(waitUntil([&] { return discovery.DeviceFound(); }));
    discovery.Timer1Find();
    ASSERT_TRUE(waitUntil([&] { return instrument.model().inBootLoader(); }));
    EXPECT_EQ(discovery.FoundPort(), instrument.path());
    EXPECT_EQ(view.shown, ports);
    EXPECT_TRUE(reports.empty());
}

TEST_F(DiscoveryTest, APortThatAppearsBetweenPassesIsFoundOnTheNextPass) {
    FarEnd silent;
    ports = {silent.path()};
    discovery.FormCreate();
    probeTick(silent);

    SimulatedInstrument instrument;  // plugged in now
    ports.push_back(instrument.path());
    discovery.Timer1Find();  // end of the pass: the list is read again
    EXPECT_EQ(listings, 2);
    probeTick(silent);
    probeTick(instrument);
    ASSERT_TRUE(waitUntil([&] { return discovery.DeviceFound(); }));
    discovery.Timer1Find();
    ASSERT_TRUE(waitUntil([&] { return instrument.model().inBootLoader(); }));
    EXPECT_EQ(discovery.FoundPort(), instrument.path());
}

TEST_F(DiscoveryTest, EachPassStartsAgainWithTheFirstPortAndProbesEachOnce) {
    FarEnd first;
    FarEnd second;
    ports = {first.path(), second.path()};
    discovery.FormCreate();
    for (int pass = 0; pass < 2; ++pass) {
        probeTick(first);
        probeTick(second);
        discovery.Timer1Find();  // nothing probed: a new pass begins
        EXPECT_FALSE(discovery.DeviceFound());
    }
    EXPECT_EQ(view.shown,
              (std::vector<std::string>{first.path(), second.path(), first.path(), second.path()}));
    EXPECT_EQ(first.received(), (Bytes{kProbeByte, kProbeByte}));
    EXPECT_EQ(second.received(), (Bytes{kProbeByte, kProbeByte}));
    EXPECT_EQ(listings, 3);
}

}  // namespace
}  // namespace qx
