#include "link/SlotMachine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qx {
namespace {

using S = SlotState;

// What the slot's name leads to during one window, one character a window:
//   I  the unit's device, answering "IWRX"
//   s  the unit's device, silent (an application still starting)
//   w  the unit's device, answering another line
//   B  another device (a slot re-pointed, an adapter swapped), answering "IWRX"
//   e  the unit's device, but another slot holds a unit on it (one device under two names)
//   -  nothing: the open fails (unplugged, the name missing)
//   h  nothing at the window's start, the unit's device answering by its middle (a connector
//      that flaps in step with the windows)
// When the slot has found a unit, its download runs at once and ends as the next outcome says.
struct Case {
    const char* name;
    const char* windows;
    const char* downloads;  // '+' programmed, 'x' failed, one a unit found
    int boots;              // boot bytes sent: units taken for new
    SlotState last;
    int gone;  // units that were seen to go
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// How an answer reaches the machine: in one piece, a byte at a time, or with bytes after it
// (what the boot loader or a chatty device says next).
enum class Delivery { Whole, ByteByByte, Trailing };

class Bench : public SlotLine {
  public:
    char now = '-';
    int opens = 0, probes = 0, boots = 0, found = 0, gone = 0;
    int opensThisWindow = 0, probesThisWindow = 0;
    bool open = false;
    std::string openDevice;

    // As the station does: a port still open is kept while its name leads to the same device.
    SlotOpen openPort() override {
        const std::string device = now == 'B' ? "rdev:2" : "rdev:1";
        if (open && (now == '-' || device != openDevice)) {
            open = false;
        }
        if (!open) {
            ++opens;
            ++opensThisWindow;
            if (now == '-') {
                return {};
            }
            open = true;
            openDevice = device;
        }
        return {true, device, now == 'e'};
    }
    bool sendProbe() override {
        EXPECT_TRUE(open);
        ++probes;
        ++probesThisWindow;
        return true;
    }
    bool sendBoot() override {
        EXPECT_TRUE(open);
        ++boots;
        return true;
    }
    void closePort() override {
        EXPECT_TRUE(open);
        open = false;
    }
    void unitFound() override { ++found; }
    void unitGone() override { ++gone; }
};

Bytes answerTo(char device) {
    if (device == 'I' || device == 'B' || device == 'e') {
        return {'I', 'W', 'R', 'X', '\r'};
    }
    if (device == 'w') {
        return {'O', 'K', '\r'};
    }
    return {};
}

void deliver(SlotMachine& slot, const Bytes& answer, Delivery delivery) {
    if (answer.empty()) {
        return;
    }
    switch (delivery) {
        case Delivery::Whole:
            slot.received(answer);
            break;
        case Delivery::ByteByByte:
            for (std::uint8_t byte : answer) {
                slot.received(ByteView(&byte, 1));
            }
            break;
        case Delivery::Trailing: {
            Bytes more = answer;
            for (std::uint8_t byte : Bytes{'I', 'W', 'R', 'X', '\r', 'A', '\r', 'N'}) {
                more.push_back(byte);
            }
            slot.received(more);
            break;
        }
    }
}

class SlotCases : public ::testing::TestWithParam<std::tuple<Case, Delivery>> {};

TEST_P(SlotCases, OneProbeAWindowAndEachUnitOnce) {
    const Case& c = std::get<0>(GetParam());
    Bench bench;
    SlotMachine slot(bench);
    const char* download = c.downloads;
    for (const char* w = c.windows; *w != '\0'; ++w) {
        bench.now = *w == 'h' ? '-' : *w;
        bench.opensThisWindow = bench.probesThisWindow = 0;
        slot.windowStarted();
        // A device answers each probe it gets; the probe byte is the only thing that asks.
        if (slot.probeOut()) {
            deliver(slot, answerTo(bench.now), std::get<1>(GetParam()));
        }
        // The owner's clock wakes at the middle only for a slot that asks, and one that asks
        // tries its open again there.
        const bool asked = slot.wantsMiddle();
        const int opensBefore = bench.opens;
        if (*w == 'h') {
            bench.now = 'I';
            const int probes = bench.probes;
            slot.windowMiddle();
            if (slot.probeOut() && bench.probes > probes) {
                deliver(slot, answerTo(bench.now), std::get<1>(GetParam()));
            }
        } else {
            slot.windowMiddle();
        }
        EXPECT_EQ(bench.opens > opensBefore, asked) << "window " << (w - c.windows);
        if (slot.state() == SlotState::Found) {
            ASSERT_NE(*download, '\0') << "window " << (w - c.windows);
            slot.downloadStarted();
            // Windows pass while it downloads: they probe nothing.
            slot.windowEnded();
            slot.windowStarted();
            EXPECT_EQ(bench.opensThisWindow, 1);
            slot.downloadEnded(*download++ == '+');
            EXPECT_FALSE(bench.open);
        }
        slot.windowEnded();
        EXPECT_LE(bench.opensThisWindow, 2) << "window " << (w - c.windows);
        EXPECT_LE(bench.probesThisWindow, 1) << "window " << (w - c.windows);
        // Only a unit that is still there keeps its port between windows.
        if (slot.state() != S::Programmed && slot.state() != S::Failed) {
            EXPECT_FALSE(bench.open) << "window " << (w - c.windows);
        }
    }
    EXPECT_EQ(bench.boots, c.boots);
    EXPECT_EQ(bench.found, c.boots);
    EXPECT_EQ(slot.units(), c.boots);
    EXPECT_EQ(slot.state(), c.last);
    EXPECT_EQ(bench.gone, c.gone);
}

const Case kCases[] = {
    {"AttachedUnitIsAskedOnceAWindow", "IIIIIIIIIIIIIIIIIIIIIIIIIIIIII", "+", 1, S::Programmed, 0},
    {"MissedPresenceAnswer", "IIsIIsII", "+", 1, S::Programmed, 0},
    {"SlowStart", "I-sIII", "+", 1, S::Programmed, 0},
    {"FlapFasterThanGone", "I-I-I--I-I--I", "+", 1, S::Programmed, 0},
    {"FlapBetweenTwoDevices", "IBIBBIB", "+", 1, S::Programmed, 0},
    {"ReplugIsANewUnit", "III---III", "++", 2, S::Programmed, 1},
    {"ReplugAfterAFailure", "I---I", "x+", 2, S::Programmed, 1},
    {"FailedUnitStillAttachedIsNotRetried", "IIIIIIII", "x", 1, S::Failed, 0},
    {"SwapWhileFailingPulled", "I-s-sss-I", "x+", 2, S::Programmed, 1},
    {"SwapWhileFailingLeftBehindItsOldName", "IBBBB", "x+", 2, S::Programmed, 1},
    {"ProgrammedUnitGoesSilent", "Issssss", "+", 1, S::Gone, 1},
    {"AliasOfAHeldDeviceIsNeverWritten", "eeeeee", "", 0, S::Idle, 0},
    {"WrongAnswerIsProbedOnceAWindow", "wwwwww", "", 0, S::Idle, 0},
    {"OpenFailureIsTriedOnceAWindow", "------", "", 0, S::Idle, 0},
    {"UnitPluggedLateIsFound", "---wsI", "+", 1, S::Programmed, 0},
    {"FlapInStepWithTheWindows", "Ihhhhhhhhhh", "+", 1, S::Programmed, 0},
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, Delivery>>& info) {
    static const char* const kDelivery[] = {"Whole", "ByteByByte", "Trailing"};
    return std::string(std::get<0>(info.param).name) + "_" +
           kDelivery[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Table, SlotCases,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Delivery::Whole, Delivery::ByteByByte,
                                                              Delivery::Trailing)),
                         caseName);

// The counts of the table, seen from the line: what each kind of window writes.
TEST(SlotMachine, WritesOnlyWhatTheWindowAsks) {
    Bench bench;
    SlotMachine slot(bench);
    const auto window = [&](char device) {
        bench.now = device;
        slot.windowStarted();
        if (slot.probeOut()) {
            deliver(slot, answerTo(device), Delivery::Whole);
        }
        if (slot.state() != S::Found) {
            slot.windowEnded();
        }
    };
    for (char device : std::string("-w-e")) {
        window(device);
    }
    EXPECT_EQ(bench.opens, 4);
    // A search is not tried again mid-window: only a unit that is attached is.
    bench.now = '-';
    slot.windowStarted();
    bench.now = 'I';
    slot.windowMiddle();
    slot.windowEnded();
    EXPECT_EQ(bench.opens, 5);
    EXPECT_EQ(bench.probes, 1);  // the wrong answer's; an alias is never written to
    window('I');
    EXPECT_EQ(slot.state(), S::Found);
    EXPECT_EQ(slot.identity(), "rdev:1");
    EXPECT_TRUE(bench.open);  // the unit keeps its port for the download
    // A unit lost while it waits for its download no longer counts: the slot searches again.
    slot.lost();
    EXPECT_FALSE(bench.open);
    EXPECT_EQ(slot.state(), S::Gone);
    window('I');
    EXPECT_EQ(bench.boots, 2);
    // Let go by the run (its search is over): closed, and searching when asked again.
    slot.release();
    EXPECT_FALSE(bench.open);
    EXPECT_EQ(slot.state(), S::Gone);
    // Its unit programmed, another device under its name is not written to.
    window('I');
    slot.downloadStarted();
    slot.downloadEnded(true);
    // While it answers, it is asked on the port opened once: no open, lock file or line set-up
    // every pass.
    window('I');
    const int opens = bench.opens;
    for (int i = 0; i < 5; ++i) {
        window('I');
    }
    EXPECT_EQ(bench.opens, opens);
    const int probes = bench.probes;
    EXPECT_TRUE(bench.open);
    window('B');
    EXPECT_EQ(bench.probes, probes);
    EXPECT_EQ(slot.windowsMissing(), 1);
    EXPECT_FALSE(bench.open);
}

}  // namespace
}  // namespace qx
