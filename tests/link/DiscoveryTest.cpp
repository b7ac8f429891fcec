#include "link/Discovery.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/Frames.h"
#include "sim/Instrument.h"

namespace qx {
namespace {

// How replies reach discovery: each chunk as it came, one byte at a time, or everything
// pending in one read.
enum class Delivery { Whole, ByteByByte, Merged };

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// One port of the system's list, as seen from our end.
struct Device {
    enum class Kind { Instrument, Silent, Answers, Missing };
    Kind kind = Kind::Silent;
    Bytes answer;      // Answers: what it says to each probe byte
    int answerMs = 0;  // and how long it takes to say it
    sim::Instrument model;
    Bytes received;
};

// Discovery and the ports of a system joined in memory, with a clock of its own. What
// discovery writes goes to the device on the open port; its replies wait (cut in two, as the
// line may deliver them) until the loop hands them over. The loop plays the event loop:
// replies first, then the probe timer's tick, which moves the clock on.
class Ports : public ProbePort, public DiscoveryView {
  public:
    Ports() : discovery(*this, *this, [this] { return listed(); }) {}

    Device& add(const std::string& name, Device::Kind kind, Bytes answer = {}, int answerMs = 0) {
        Device& device = devices[name];
        device.kind = kind;
        device.answer = std::move(answer);
        device.answerMs = answerMs;
        names.push_back(name);
        return device;
    }

    // Runs until discovery is finished or the clock passes `untilMs`.
    void run(int untilMs) {
        while (!discovery.finished()) {
            const int replyMs = toPc.empty() ? untilMs + 1 : toPc.front().atMs;
            if (replyMs <= untilMs && (!timerRunning || replyMs <= dueMs)) {
                nowMs = replyMs;
                deliver();
            } else if (timerRunning && dueMs <= untilMs) {
                nowMs = dueMs;
                dueMs += kProbeIntervalMs;
                discovery.probeStep();
            } else {
                return;
            }
        }
    }

    // ProbePort
    void setDeviceName(const std::string& device) override { name_ = device; }
    void open() override {
        const auto it = devices.find(name_);
        if (it == devices.end() || it->second.kind == Device::Kind::Missing) {
            log.push_back(at() + "cannot open " + name_);
            throw std::runtime_error("no such device");
        }
        open_ = &it->second;
        ++opened_;
    }
    bool isOpen() const override { return open_ != nullptr; }
    void close() override {
        open_ = nullptr;
        toPc.clear();  // what a closed port had not read is gone
    }
    void purge(Direction) override { toPc.clear(); }
    void write(ByteView bytes) override {
        if (open_ == nullptr) {
            throw std::runtime_error("not open");
        }
        for (const std::uint8_t b : bytes) {
            log.push_back(at() +
                          (b == kProbeByte  ? "probe "
                           : b == kBootByte ? "boot "
                                            : "? ") +
                          name_);
        }
        open_->received.insert(open_->received.end(), bytes.begin(), bytes.end());
        std::vector<Bytes> replies;
        int delayMs = 0;
        if (open_->kind == Device::Kind::Instrument) {
            replies = open_->model.receive(bytes);
        } else if (open_->kind == Device::Kind::Answers) {
            for (const std::uint8_t b : bytes) {
                if (b == kProbeByte) {
                    replies.push_back(open_->answer);
                    delayMs = open_->answerMs;
                }
            }
        }
        for (const Bytes& reply : replies) {
            const auto cut = reply.begin() + static_cast<std::ptrdiff_t>(reply.size() / 2);
            for (const Bytes& chunk : {Bytes(reply.begin(), cut), Bytes(cut, reply.end())}) {
                if (!chunk.empty()) {
                    toPc.push_back({nowMs + delayMs, chunk});
                }
            }
        }
    }

    // DiscoveryView
    void showPortName(const std::string& name) override { shown.push_back(name); }
    void startProbeTimer() override {
        timerRunning = true;
        dueMs = nowMs + kProbeIntervalMs;
    }
    void stopProbeTimer() override { timerRunning = false; }
    void instrumentFound() override { ++found; }

    Delivery delivery = Delivery::Whole;
    std::map<std::string, Device> devices;
    std::vector<std::string> names;  // what the system lists, in order
    std::vector<std::string> log;    // "200 probe silent": what happened when
    std::vector<std::string> shown;
    int passes = 1 << 30;  // passes that list the ports; the system lists none after them
    int listings = 0;
    int found = 0;
    int nowMs = 0;
    bool timerRunning = false;
    int dueMs = 0;
    struct Pending {
        int atMs;
        Bytes bytes;
    };
    std::deque<Pending> toPc;
    Discovery discovery;

  private:
    std::vector<std::string> listed() {
        log.push_back(at() + "list");
        return ++listings <= passes ? names : std::vector<std::string>{};
    }

    std::string at() const { return std::to_string(nowMs) + " "; }

    void deliver() {
        if (delivery == Delivery::Merged) {
            Bytes all;
            while (!toPc.empty() && toPc.front().atMs <= nowMs) {
                all.insert(all.end(), toPc.front().bytes.begin(), toPc.front().bytes.end());
                toPc.pop_front();
            }
            discovery.received(all);
            return;
        }
        const Bytes chunk = toPc.front().bytes;
        toPc.pop_front();
        if (delivery == Delivery::Whole) {
            discovery.received(chunk);
            return;
        }
        const int opened = opened_;
        for (std::size_t i = 0; i < chunk.size() && opened_ == opened; ++i) {
            discovery.received(ByteView(&chunk[i], 1));
        }  // once discovery has moved on, the rest was the other port's
    }

    std::string name_;
    Device* open_ = nullptr;
    int opened_ = 0;  // opens so far
};

using Log = std::vector<std::string>;
using Kind = Device::Kind;

const Bytes kProbe{kProbeByte};

class DiscoveryDeliveries : public ::testing::TestWithParam<Delivery> {
  protected:
    DiscoveryDeliveries() { ports.delivery = GetParam(); }

    Ports ports;
};

// Silent ports, another device (answering after 50 ms), a port that cannot be opened, then the
// instrument: each gets exactly one probe, and only the instrument the 'Z'. A port a tick and
// the 'Z' on the tick after the answer.
TEST_P(DiscoveryDeliveries, ProbesEachPortOnceAndSendsTheBootByteOnlyToTheInstrument) {
    ports.add("silent", Kind::Silent);
    Device& other = ports.add("other", Kind::Answers, bytesOf("IWRXY\r"), 50);
    ports.add("missing", Kind::Missing);
    ports.add("mute", Kind::Silent);
    Device& qx = ports.add("qx", Kind::Instrument);

    ports.discovery.startPass();
    ports.run(5000);

    ASSERT_TRUE(ports.discovery.finished());
    const Log expected = {
        "0 list",         "200 probe silent", "400 probe other", "600 cannot open missing",
        "800 probe mute", "1000 probe qx",    "1200 boot qx"};
    EXPECT_EQ(ports.log, expected);
    EXPECT_EQ(ports.devices["silent"].received, kProbe);
    EXPECT_EQ(ports.devices["mute"].received, kProbe);
    EXPECT_EQ(other.received, kProbe);
    EXPECT_EQ(qx.received, (Bytes{kProbeByte, kBootByte}));
    EXPECT_TRUE(qx.model.inBootLoader());
    EXPECT_TRUE(qx.model.violations().empty());
    EXPECT_EQ(ports.discovery.foundPort(), "qx");
    EXPECT_EQ(ports.shown, ports.names);
    EXPECT_EQ(ports.found, 1);
    EXPECT_FALSE(ports.timerRunning);
    EXPECT_TRUE(ports.isOpen());  // the instrument's port stays open for the download

    // Nothing after the end: neither ticks nor what the boot loader says.
    ports.discovery.probeStep();
    ports.discovery.received(bytesOf("IWRX\r"));
    EXPECT_EQ(ports.log, expected);
}

// Pass after pass without the instrument: the list read afresh before each, every port probed
// once in it, in the listed order.
TEST_P(DiscoveryDeliveries, EachPassReadsTheListAndProbesEachPortOnce) {
    ports.add("silent", Kind::Silent);
    ports.add("other", Kind::Answers, bytesOf("?\r"));
    ports.discovery.startPass();
    ports.run(1200);
    const Log expected = {"0 list",           "200 probe silent", "400 probe other", "600 list",
                          "800 probe silent", "1000 probe other", "1200 list"};
    EXPECT_EQ(ports.log, expected);
    EXPECT_FALSE(ports.discovery.DeviceFound());
    EXPECT_EQ(ports.found, 0);
}

// A port added between passes is probed from the next pass on.
TEST_P(DiscoveryDeliveries, APortThatAppearsIsFoundOnTheNextPass) {
    ports.add("silent", Kind::Silent);
    ports.discovery.startPass();
    ports.run(100);                                  // the pass under way has read the list
    Device& qx = ports.add("qx", Kind::Instrument);  // plugged in now
    ports.run(5000);
    ASSERT_TRUE(ports.discovery.finished());
    EXPECT_EQ(ports.discovery.foundPort(), "qx");
    EXPECT_EQ(ports.devices["silent"].received, (Bytes{kProbeByte, kProbeByte}));
    EXPECT_EQ(qx.received, (Bytes{kProbeByte, kBootByte}));
}

// Only the exact line "IWRX" identifies the instrument; whatever one port left half-said does
// not join the next port's answer.
TEST_P(DiscoveryDeliveries, OnlyTheExactIdentificationLineFindsTheInstrument) {
    struct Case {
        const char* name;
        Bytes first;   // the first port's answer to the probe (none: silent)
        Bytes second;  // the second's
        const char* found;
    };
    const std::vector<Case> cases = {
        {"exact", {}, bytesOf("IWRX\r"), "second"},
        {"one more letter", {}, bytesOf("IWRXY\r"), ""},
        {"escaped CR is data", {}, {'I', 'W', 'R', 'X', kEscape, 0xF2, kLineEnd}, ""},
        {"no line end", {}, bytesOf("IWRX"), ""},
        {"leading byte", {}, bytesOf("?IWRX\r"), ""},
        {"the first's answer", bytesOf("IWRX\r"), bytesOf("?\r"), "first"},
        {"half a line, ended by the next port", bytesOf("IW"), bytesOf("RX\r"), ""},
        {"half a line before a real answer", bytesOf("??"), bytesOf("IWRX\r"), "second"},
        {"an escape left open", bytesOf("?!"), bytesOf("IWRX\r"), "second"},
        {"another line first", bytesOf("?\rIWRX\r"), {}, "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ports p;
        p.delivery = GetParam();
        Device& first = p.add("first", c.first.empty() ? Kind::Silent : Kind::Answers, c.first);
        Device& second = p.add("second", Kind::Answers, c.second);
        p.passes = 1;
        p.discovery.startPass();
        p.run(2000);
        const std::string expected = c.found;
        EXPECT_EQ(p.discovery.finished() ? p.discovery.foundPort() : "", expected);
        // No 'Z' ever goes to a stranger, and no port hears a second probe in the pass.
        const Bytes found{kProbeByte, kBootByte};
        EXPECT_EQ(first.received, expected == "first" ? found : kProbe);
        EXPECT_EQ(second.received, expected == "first"    ? Bytes{}
                                   : expected == "second" ? found
                                                          : kProbe);
    }
}

// An answer that comes after its port's interval, in the rest between passes, finds nothing:
// the port is asked again on the next pass, and the 'Z' never goes out on an answer that no
// probe of this pass asked for.
TEST_P(DiscoveryDeliveries, AnAnswerAfterItsIntervalFindsNothing) {
    Device& slow = ports.add("slow", Kind::Answers, bytesOf("IWRX\r"), kProbeIntervalMs + 50);
    ports.discovery.startPass();
    ports.run(1200);
    const Log expected = {"0 list",   "200 probe slow",  "400 list", "600 probe slow",
                          "800 list", "1000 probe slow", "1200 list"};
    EXPECT_EQ(ports.log, expected);
    EXPECT_FALSE(ports.discovery.DeviceFound());
    EXPECT_EQ(slow.received, (Bytes{kProbeByte, kProbeByte, kProbeByte}));
}

// With no ports at all the list is read again once a probe interval, and nothing is opened.
TEST_P(DiscoveryDeliveries, WithNoPortsTheListIsReadAgainEveryInterval) {
    ports.discovery.startPass();
    ports.run(1000);
    EXPECT_EQ(ports.listings, 6);  // at 0, 200, ... 1000 ms
    EXPECT_TRUE(ports.shown.empty());
    EXPECT_TRUE(ports.timerRunning);
    EXPECT_FALSE(ports.isOpen());
}

std::string caseName(const ::testing::TestParamInfo<Delivery>& info) {
    static const char* const kDeliveries[] = {"Whole", "ByteByByte", "Merged"};
    return kDeliveries[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(, DiscoveryDeliveries,
                         ::testing::Values(Delivery::Whole, Delivery::ByteByByte, Delivery::Merged),
                         caseName);

}  // namespace
}  // namespace qx
