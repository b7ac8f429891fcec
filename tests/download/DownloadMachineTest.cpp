#include "download/DownloadMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <tuple>
#include <variant>

#include "download/Sha256.h"
#include "link/Frames.h"
#include "link/ReplyText.h"
#include "sim/Instrument.h"
#include "tests/support/Bytes.h"

namespace qx {

// Failures name states and ends by number, as Edit1 shows them.
void PrintTo(DownloadState state, std::ostream* os) {
    *os << static_cast<int>(state);
}
void PrintTo(DownloadEnd end, std::ostream* os) {
    *os << static_cast<int>(end);
}

namespace {

using S = DownloadState;
using test::bytesOf;

// How replies reach the machine: each chunk as it came, one byte at a time, or everything
// pending in one read (a reply followed by whatever came after it).
enum class Delivery { Whole, ByteByByte, Merged };

const char* nameOf(Delivery d) {
    switch (d) {
        case Delivery::Whole:
            return "Whole";
        case Delivery::ByteByByte:
            return "ByteByByte";
        case Delivery::Merged:
            return "Merged";
    }
    return "?";
}

// An image of `used` random bytes (seeded), version word 30 in bytes 0 and 1 when asked.
HexImage imageOf(int used, int size, int pageSize, std::uint32_t seed, bool version = false) {
    HexImage image;
    image.bytes.assign(static_cast<std::size_t>(size), 0xFF);
    std::mt19937 rng(seed);
    for (int i = 0; i < used; ++i) {
        image.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng());
    }
    if (version) {
        image.bytes[0] = 0x1E;
        image.bytes[1] = 0x00;
        image.bytes[2] = 0x05;
        image.bytes[3] = 0x07;
    }
    image.used = used;
    image.pages = (used + pageSize - 1) / pageSize;
    return image;
}

// The machine and the instrument model joined in memory: what the machine writes goes to the
// model, the model's replies queue up until the test loop hands them over. The loop plays
// the timers: replies come first, then step ticks, then reply time-outs.
class Pair : public DownloadHost {
  public:
    explicit Pair(sim::Faults faults = {}) : model(faults) { model.enterBootLoader(); }

    sim::Instrument model;
    DownloadMachine machine{*this};
    Delivery delivery = Delivery::Whole;
    // Replies to put on the line instead of the model's, by write index (the model still takes
    // the command; what the machine does next must not depend on that). Empty: silence.
    std::map<std::size_t, std::string> replace;

    std::vector<Bytes> sent;
    bool portGone = false;  // writes fail, as once the port has found the device gone
    std::deque<Bytes> toPc;
    bool stepTimer = false;
    bool replyTimer = false;
    bool closeEnabled = true;
    bool detached = false;
    bool finishedCalled = false;
    bool gaveUpCalled = false;
    std::vector<std::string> statuses;
    std::vector<std::string> unexpected;
    std::vector<int> bars;
    std::vector<double> percents;

    bool writeBytes(ByteView bytes) override {
        if (portGone) {
            return false;
        }
        const std::size_t index = sent.size();
        sent.emplace_back(bytes.begin(), bytes.end());
        std::vector<Bytes> replies = model.receive(bytes);
        if (auto it = replace.find(index); it != replace.end()) {
            replies.clear();
            if (!it->second.empty()) {
                replies.push_back(bytesOf(it->second));
            }
        }
        for (Bytes& chunk : replies) {
            toPc.push_back(std::move(chunk));
        }
        return true;
    }
    void startStepTimer() override { stepTimer = true; }
    void stopStepTimer() override { stepTimer = false; }
    void restartReplyTimer() override { replyTimer = true; }
    void stopReplyTimer() override { replyTimer = false; }
    void detachReceiver() override { detached = true; }
    // Shows the events as the dialog does: the status words, the progress, Close.
    void on(const DownloadEvent& event) override {
        EXPECT_FALSE(ended.has_value()) << "an event after the end";
        if (const std::optional<std::string> status = statusOf(event)) {
            statuses.push_back(*status);
        }
        if (std::holds_alternative<event::Waiting>(event)) {
            showProgress({0.0, 0});
        } else if (const auto* started = std::get_if<event::PageStarted>(&event)) {
            closeEnabled = false;
            showProgress(progressOf(started->at));
        } else if (const auto* writing = std::get_if<event::PageWriting>(&event)) {
            showProgress(progressOf(writing->at));
        } else if (const auto* reply = std::get_if<event::Unexpected>(&event)) {
            unexpected.push_back(unexpectedResponse(reply->line, reply->length));
        } else if (const auto* end = std::get_if<event::Ended>(&event)) {
            ended = *end;
            closeEnabled = true;
            finishedCalled = end->end == DownloadEnd::Programmed;
            gaveUpCalled = end->end == DownloadEnd::GaveUp;
            if (finishedCalled) {
                showProgress({100.0, 100});
            }
            if (onEnd) {
                onEnd(*end);
            }
        }
    }
    void showProgress(Progress progress) {
        percents.push_back(progress.percent);
        bars.push_back(progress.bar);
    }
    std::optional<event::Ended> ended;               // cleared by start()
    std::function<void(const event::Ended&)> onEnd;  // what the view does at the end

    void setImages(int flashPages, int eepromPages, std::uint32_t seed = 7) {
        // The last page of each image is partly used: its unused bytes stay 0xFF.
        machine.setImages(
            imageOf((flashPages - 1) * kFlashPageSize + 10, kFlashSize, kFlashPageSize, seed),
            imageOf((eepromPages - 1) * kEepromPageSize + 20, kEepromSize, kEepromPageSize,
                    seed + 1, true));
    }

    void start(bool sendBoot = false, bool withFlash = true, std::uint16_t marker = 1) {
        ended.reset();
        machine.reset();
        machine.begin(marker, sendBoot, withFlash);
    }

    // One event: a reply if one is waiting, else a tick, else a time-out. False when none is
    // possible (nothing pending, no timer running).
    bool event() {
        if (!toPc.empty()) {
            if (delivery == Delivery::Merged) {
                Bytes all;
                for (const Bytes& c : toPc) {
                    all.insert(all.end(), c.begin(), c.end());
                }
                toPc.clear();
                machine.received(all);
            } else {
                const Bytes chunk = toPc.front();
                toPc.pop_front();
                if (delivery == Delivery::Whole) {
                    machine.received(chunk);
                } else {
                    for (std::uint8_t b : chunk) {
                        machine.received(ByteView(&b, 1));
                    }
                }
            }
        } else if (stepTimer) {
            machine.tick();
        } else if (replyTimer) {
            machine.replyTimeout();
        } else {
            return false;
        }
        return true;
    }

    void run(int limit = 200000) {
        while (machine.running() && limit-- > 0) {
            ASSERT_TRUE(event()) << "stuck in state " << int(machine.state());
        }
        ASSERT_FALSE(machine.running()) << "no end in sight, state " << int(machine.state());
    }

    // Every frame of one page, as it must go out.
    std::vector<Bytes> flashPageFrames(int page) const {
        std::vector<Bytes> frames{bytesOf(pageStartFrame())};
        for (std::size_t o = 0; o < 64; o += 16) {
            frames.push_back(
                bytesOf(blockLoadFrame(static_cast<std::uint8_t>(o),
                                       std::span<const std::uint8_t, 16>(
                                           machine.flashImage().data() + page * 64 + o, 16))));
        }
        frames.push_back(bytesOf(flashWriteFrame(static_cast<std::uint16_t>(page * 64))));
        return frames;
    }
    std::vector<Bytes> eepromPageFrames(int page) const {
        std::vector<Bytes> frames{bytesOf(pageStartFrame())};
        for (std::size_t o = 0; o < 32; o += 16) {
            frames.push_back(
                bytesOf(blockLoadFrame(static_cast<std::uint8_t>(o),
                                       std::span<const std::uint8_t, 16>(
                                           machine.eepromImage().data() + page * 32 + o, 16))));
        }
        frames.push_back(bytesOf(eepromWriteFrame(static_cast<std::uint16_t>(page * 32))));
        return frames;
    }

    // Page restarts as the far end saw them: page-starts beyond one a page.
    int restartsReceived(int pages) const {
        const Bytes start = bytesOf(pageStartFrame());
        return static_cast<int>(std::count(sent.begin(), sent.end(), start)) - pages;
    }

    // The whole-number counts agree with each other, with the weighted score and with the
    // page-starts the far end received.
    void expectCounts(int refusals, int timeouts, int pages) const {
        EXPECT_EQ(machine.counts().refusals, refusals);
        EXPECT_EQ(machine.counts().timeouts, timeouts);
        EXPECT_EQ(machine.counts().restarts, refusals + timeouts);
        EXPECT_EQ(machine.counts().restarts, restartsReceived(pages));
        EXPECT_DOUBLE_EQ(machine.retries(), 0.5 * refusals + timeouts);
    }

    std::vector<Bytes> sentFrom(std::size_t first, std::size_t count) const {
        return {sent.begin() + static_cast<std::ptrdiff_t>(first),
                sent.begin() + static_cast<std::ptrdiff_t>(std::min(first + count, sent.size()))};
    }

    void expectProgrammed() const {
        EXPECT_TRUE((machine.end() == DownloadEnd::Programmed));
        EXPECT_EQ(machine.end(), DownloadEnd::Programmed);
        EXPECT_TRUE(finishedCalled);
        EXPECT_TRUE(model.violations().empty()) << model.violations().front();
        EXPECT_TRUE(model.downloadEnded());
        EXPECT_EQ(model.flash(), machine.flashImage());
        EXPECT_EQ(model.eeprom(), machine.eepromImage());
    }
};

// --- Whole downloads ---------------------------------------------------------------------------

struct RunCase {
    int flashPages;
    int eepromPages;
    Delivery delivery;
};

class FullRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(FullRun, MemoryEqualsImagesWithTheExactFrameSequence) {
    const RunCase c = GetParam();
    Pair p;
    p.delivery = c.delivery;
    p.setImages(c.flashPages, c.eepromPages);
    p.start();
    p.run();

    p.expectProgrammed();
    std::vector<Bytes> expected;
    for (int page = 0; page < c.flashPages; ++page) {
        for (Bytes& f : p.flashPageFrames(page)) {
            expected.push_back(std::move(f));
        }
    }
    for (int page = 0; page < c.eepromPages; ++page) {
        for (Bytes& f : p.eepromPageFrames(page)) {
            expected.push_back(std::move(f));
        }
    }
    expected.push_back(bytesOf(finishFrame()));
    expected.push_back(bytesOf(finishFrame()));
    EXPECT_EQ(p.sent, expected);
    EXPECT_EQ(p.model.finishFrames(), 2);

    // The marker word replaced bytes 2 and 3 of the EEPROM image; the version came from 0 and 1.
    EXPECT_EQ(p.model.eeprom()[2], 0x01);
    EXPECT_EQ(p.model.eeprom()[3], 0x00);
    EXPECT_EQ(p.statuses.back(), "Version 3.0 Programmed");
    EXPECT_EQ(p.bars.back(), 100);
    EXPECT_TRUE(p.closeEnabled);
    EXPECT_TRUE(p.detached);
    EXPECT_FALSE(p.stepTimer);
    EXPECT_FALSE(p.replyTimer);
    EXPECT_EQ(p.machine.retries(), 0.0);
    p.expectCounts(0, 0, c.flashPages + c.eepromPages);
    EXPECT_TRUE(p.unexpected.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FullRun,
    ::testing::Values(RunCase{1, 1, Delivery::Whole}, RunCase{1, 1, Delivery::ByteByByte},
                      RunCase{2, 2, Delivery::Whole}, RunCase{2, 2, Delivery::Merged},
                      RunCase{112, 16, Delivery::Whole}, RunCase{112, 16, Delivery::ByteByByte}),
    [](const auto& info) {
        return std::to_string(info.param.flashPages) + "x" +
               std::to_string(info.param.eepromPages) + nameOf(info.param.delivery);
    });

// The end is told once the event that brought it has been handled, so a view may begin the next
// unit's download from it (as a production line does): each end, however reached, is told once,
// with its counts and where it stopped, and the next download runs whole.
TEST(DownloadMachine, TheEndIsToldOnceTheMachineHasReturned) {
    struct Case {
        const char* name;
        sim::Faults faults;
        int maxRestarts;
        DownloadEnd end;
    };
    for (const Case& c : {Case{"programmed", {}, 0, DownloadEnd::Programmed},
                          Case{"refused", {.refuse = 1.0}, 4, DownloadEnd::GaveUp},
                          Case{"silent", {.silence = 1.0}, 4, DownloadEnd::GaveUp}}) {
        SCOPED_TRACE(c.name);
        Pair p(c.faults);
        p.setImages(2, 1);
        p.machine.setMaxRestarts(c.maxRestarts);
        std::vector<event::Ended> ends;
        p.onEnd = [&](const event::Ended& ended) {
            ends.push_back(ended);
            if (ends.size() == 1) {
                p.model = sim::Instrument{};  // the next unit, fault-free
                p.model.enterBootLoader();
                p.toPc.clear();
                p.sent.clear();
                p.machine.setMaxRestarts(0);
                p.start();
            }
        };
        p.start();
        p.run();
        ASSERT_EQ(ends.size(), 2u);
        EXPECT_EQ(ends[0].end, c.end);
        EXPECT_EQ(ends[0].counts.restarts, c.end == DownloadEnd::GaveUp ? 4 : 0);
        EXPECT_EQ(ends[0].at.memory, c.end == DownloadEnd::GaveUp ? Memory::Flash : Memory::Eeprom);
        EXPECT_EQ(ends[1].end, DownloadEnd::Programmed);
        EXPECT_EQ(ends[1].version, 30);
        p.expectProgrammed();
    }
}

TEST(DownloadMachine, MarkerWordZeroLeavesTheFileBytes) {
    Pair p;
    p.setImages(1, 1);
    p.start(false, true, 0);
    p.run();
    p.expectProgrammed();
    EXPECT_EQ(p.model.eeprom()[2], 0x05);
    EXPECT_EQ(p.model.eeprom()[3], 0x07);
}

TEST(DownloadMachine, SendBootEntrySequenceOnTicksThenPages) {
    Pair p;
    p.setImages(1, 1);
    p.start(true);
    EXPECT_EQ(p.machine.state(), S::EntryS0);
    // One write per tick, 20 ms apart; the eighth tick hands over to the first page-start.
    for (int tick = 0; tick < 8; ++tick) {
        ASSERT_TRUE(p.stepTimer);
        p.machine.tick();
        EXPECT_EQ(p.sent.size(), static_cast<std::size_t>(tick + 1));
    }
    const std::vector<Bytes> entry{bytesOf(raw::kS0),      bytesOf(raw::kE0),
                                   bytesOf(finishFrame()), bytesOf(finishFrame()),
                                   bytesOf(finishFrame()), bytesOf(raw::kE1),
                                   bytesOf(raw::kS127),    bytesOf(pageStartFrame())};
    EXPECT_EQ(p.sent, entry);
    EXPECT_FALSE(p.stepTimer);
    p.run();
    p.expectProgrammed();
    EXPECT_EQ(p.model.finishFrames(), 5);
}

TEST(DownloadMachine, EepromOnlyStartsAtState20AndLeavesFlashAlone) {
    Pair p;
    p.setImages(2, 2);
    p.start(false, false);
    p.run();
    EXPECT_TRUE((p.machine.end() == DownloadEnd::Programmed));
    EXPECT_EQ(p.model.flashPagesWritten(), 0);
    EXPECT_EQ(p.model.eepromPagesWritten(), 2);
    EXPECT_EQ(p.model.eeprom(), p.machine.eepromImage());
    EXPECT_EQ(p.sentFrom(0, 4), p.eepromPageFrames(0));
}

// A Firmware is sent as it stands, marker word included, and the hashes it carries are of what
// the instrument received.
TEST(DownloadMachine, FirmwareIsSentAsItsHashesSay) {
    struct Case {
        bool withFlash;
        std::uint16_t marker;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0x0302}, Case{true, 0}}) {
        SCOPED_TRACE(std::to_string(c.withFlash) + " " + std::to_string(c.marker));
        std::optional<HexImage> flash;
        if (c.withFlash) {
            flash = imageOf(2 * kFlashPageSize + 10, kFlashSize, kFlashPageSize, 3);
        }
        const Firmware firmware = firmwareOf(
            flash, imageOf(kEepromPageSize + 20, kEepromSize, kEepromPageSize, 4, true), c.marker);
        Pair p;
        p.machine.setImages(imageOf(kFlashPageSize, kFlashSize, kFlashPageSize, 9),
                            imageOf(kEepromPageSize, kEepromSize, kEepromPageSize, 9));
        p.machine.reset();
        p.machine.begin(firmware, false);  // replaces what was set before
        p.run();
        p.expectProgrammed();
        const auto received = [](const auto& memory, int pages, int pageSize) {
            return sha256Hex(std::span(memory).first(static_cast<std::size_t>(pages * pageSize)));
        };
        EXPECT_EQ(p.model.flashPagesWritten(), c.withFlash ? 3 : 0);
        if (c.withFlash) {
            EXPECT_EQ(received(p.model.flash(), 3, kFlashPageSize), firmware.flash->sha256);
        }
        EXPECT_EQ(p.model.eepromPagesWritten(), 2);
        EXPECT_EQ(received(p.model.eeprom(), 2, kEepromPageSize), firmware.eeprom.sha256);
        EXPECT_EQ(p.model.eeprom()[2], c.marker != 0 ? (c.marker & 0xFF) : 0x05);
        EXPECT_EQ(p.statuses.back(), versionText(firmware.version));
    }
}

// --- Restarts ----------------------------------------------------------------------------------

struct RestartCase {
    const char* name;
    int flashPages;
    int eepromPages;
    std::map<std::size_t, std::string> replies;  // by write index
    double retries;
    int refusals;
    int timeouts;
    bool flash;  // the page sent again right after the last replaced reply
    int page;
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restart, SendsThePageInProgressAgainFromItsPageStart) {
    const RestartCase& c = GetParam();
    Pair p;
    p.setImages(c.flashPages, c.eepromPages);
    p.replace = c.replies;
    p.start();
    p.run();

    p.expectProgrammed();
    EXPECT_DOUBLE_EQ(p.machine.retries(), c.retries);
    p.expectCounts(c.refusals, c.timeouts, c.flashPages + c.eepromPages);
    const std::size_t after = p.replace.rbegin()->first + 1;
    const auto again = c.flash ? p.flashPageFrames(c.page) : p.eepromPageFrames(c.page);
    EXPECT_EQ(p.sentFrom(after, again.size()), again);
    // A finished page is never sent twice: exactly one write frame per page.
    int flashWrites = 0;
    for (const Bytes& f : p.sent) {
        flashWrites += f.size() == kFrameSize && f[3] == 0x46;
    }
    EXPECT_EQ(flashWrites, c.flashPages);

    // The next download counts from nothing.
    p.start();
    EXPECT_EQ(p.machine.counts().restarts, 0);
    EXPECT_EQ(p.machine.counts().refusals, 0);
    EXPECT_EQ(p.machine.counts().timeouts, 0);
    EXPECT_EQ(p.machine.retries(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restart,
    ::testing::Values(
        // Writes of flash page 1: 6 page-start, 7-10 blocks (9: state 3), 11 flash-write.
        RestartCase{"RefusalInState3", 2, 1, {{9, "N\r"}}, 0.5, 1, 0, true, 1},
        // EEPROM page 0 after one flash page: 6 page-start, 7-8 blocks (8: state 22).
        RestartCase{"RefusalInState22", 1, 2, {{8, "N\r"}}, 0.5, 1, 0, false, 0},
        RestartCase{"TimeOutAfterBlock", 2, 1, {{9, ""}}, 1.0, 0, 1, true, 1},
        RestartCase{"TimeOutAfterPageStart", 1, 1, {{0, ""}}, 1.0, 0, 1, true, 0},
        // A line that is neither A nor N is no answer: the time-out restarts the page.
        RestartCase{"UnexpectedLineThenTimeOut", 2, 1, {{9, "X\r"}}, 1.0, 0, 1, true, 1},
        // EEPROM page 1: 10 page-start, 11-12 blocks, 13 EEPROM-write.
        RestartCase{"RefusalOfTheWrite", 1, 2, {{13, "N\r"}}, 0.5, 1, 0, false, 1},
        // Page 0 refused at write 2, sent again at 3-8; refused at 4, again at 5-10; silent
        // at 7, again at 8-13.
        RestartCase{
            "TwoRefusalsAndATimeOut", 1, 1, {{2, "N\r"}, {4, "N\r"}, {7, ""}}, 2.0, 2, 1, true, 0},
        // Ten refusals weigh as five retries, but are ten restarts: page-start 0 refused, then
        // each page-start sent again at writes 1 to 9 refused too.
        RestartCase{"TenRefusals",
                    1,
                    1,
                    {{0, "N\r"},
                     {1, "N\r"},
                     {2, "N\r"},
                     {3, "N\r"},
                     {4, "N\r"},
                     {5, "N\r"},
                     {6, "N\r"},
                     {7, "N\r"},
                     {8, "N\r"},
                     {9, "N\r"}},
                    5.0,
                    10,
                    0,
                    true,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// The pair on a clock of whole milliseconds, with the timers as the driver runs them: the step
// timer ticks every 20 ms from its start, the reply timer fires 200 ms after its last restart
// and every 200 ms after that. A reply reaches the machine `latency` ms after the write it
// answers, or as `delay` says for one write. At one moment replies come first, then the tick,
// then the time-out.
class Clocked : public Pair {
  public:
    static constexpr long kStepMs = 20;
    static constexpr long kReplyTimeoutMs = 200;
    long latency = 1;
    std::map<std::size_t, long> delay;  // by write index

    bool writeBytes(ByteView bytes) override {
        const std::size_t index = sent.size();
        const bool written = Pair::writeBytes(bytes);
        const auto late = delay.find(index);
        const long at = now_ + (late != delay.end() ? late->second : latency);
        for (Bytes& chunk : toPc) {
            arriving_.emplace(at, std::move(chunk));  // equal times keep their order
        }
        toPc.clear();
        return written;
    }
    // A start is a restart, as for a QTimer; a stopped timer is one Pair marks stopped.
    void startStepTimer() override {
        Pair::startStepTimer();
        stepDue_ = now_ + kStepMs;
    }
    void restartReplyTimer() override {
        Pair::restartReplyTimer();
        replyDue_ = now_ + kReplyTimeoutMs;
    }

    void runClocked() {
        for (int limit = 100000; machine.running() && limit > 0; --limit) {
            const long reply = arriving_.empty() ? kNever : arriving_.begin()->first;
            const long step = stepTimer ? stepDue_ : kNever;
            const long timeout = replyTimer ? replyDue_ : kNever;
            now_ = std::min({reply, step, timeout});
            ASSERT_NE(now_, kNever) << "stuck in state " << int(machine.state());
            if (reply == now_) {
                const Bytes chunk = arriving_.begin()->second;
                arriving_.erase(arriving_.begin());
                machine.received(chunk);
            } else if (step == now_) {
                stepDue_ += kStepMs;
                machine.tick();
            } else {
                replyDue_ += kReplyTimeoutMs;
                machine.replyTimeout();
            }
        }
        ASSERT_FALSE(machine.running()) << "no end in sight, state " << int(machine.state());
    }

  private:
    static constexpr long kNever = std::numeric_limits<long>::max();
    long now_ = 0;
    long stepDue_ = kNever;
    long replyDue_ = kNever;
    std::multimap<long, Bytes> arriving_;
};

// A full reply time-out runs from every reply line and every page-start: a reply 1 ms inside it
// keeps the page going, every time; one 1 ms outside it finds the page started again.
TEST(DownloadMachine, AReplyJustBeforeTheTimeOutKeepsThePageAndOneJustAfterDoesNot) {
    {
        SCOPED_TRACE("every reply 199 ms late");
        Clocked p;
        p.latency = 199;
        p.setImages(2, 2);
        p.start(true);
        p.runClocked();
        p.expectProgrammed();
        EXPECT_EQ(p.machine.retries(), 0.0);
        EXPECT_EQ(p.sent.size(), 7u + 2 * 6 + 2 * 4 + 2) << "no frame sent twice";
    }
    // Writes of a 1 x 1 download: 0 page-start, 1-4 blocks, 5 flash-write, 6 EEPROM page-start,
    // 7-8 blocks, 9 EEPROM-write.
    for (const std::size_t write : {0u, 3u, 5u, 6u, 8u, 9u}) {
        for (const long late : {199L, 201L}) {
            SCOPED_TRACE("reply to write " + std::to_string(write) + " after " +
                         std::to_string(late) + " ms");
            Clocked p;
            p.delay = {{write, late}};
            p.setImages(1, 1);
            p.start();
            p.runClocked();
            p.expectProgrammed();
            const bool kept = late < Clocked::kReplyTimeoutMs;
            EXPECT_EQ(p.machine.retries(), kept ? 0.0 : 1.0);
            const auto page = write < 6 ? p.flashPageFrames(0) : p.eepromPageFrames(0);
            if (kept) {
                EXPECT_EQ(p.sent.size(), 6u + 4 + 2);
            } else {
                EXPECT_EQ(p.sentFrom(write + 1, page.size()), page) << "the page again";
            }
        }
    }
}

TEST(DownloadMachine, MaxRestartsGivesUpAfterThatManyRestartsOfOnePage) {
    for (const auto& [name, faults] : {std::pair{"refusals", sim::Faults{.refuse = 1.0}},
                                       std::pair{"silence", sim::Faults{.silence = 1.0}}}) {
        SCOPED_TRACE(name);
        Pair p(faults);
        p.setImages(1, 1);
        p.machine.setMaxRestarts(3);
        p.start();
        p.run();
        EXPECT_TRUE(p.gaveUpCalled);
        EXPECT_EQ(p.machine.end(), DownloadEnd::GaveUp);
        EXPECT_FALSE((p.machine.end() == DownloadEnd::Programmed));
        EXPECT_FALSE(p.stepTimer);
        EXPECT_FALSE(p.replyTimer);
        // The first page-start and three restarts, then nothing more.
        EXPECT_EQ(p.sent, std::vector<Bytes>(4, bytesOf(pageStartFrame())));
        // The refusal or time-out that gave up restarted nothing.
        const bool refused = faults.refuse > 0.0;
        p.expectCounts(refused ? 3 : 0, refused ? 0 : 3, 1);
        EXPECT_EQ(refused ? p.model.refusals() : p.model.unanswered(), 4);
    }
}

TEST(DownloadMachine, MaxRestartsCountsOnlyRestartsInARowOfOnePage) {
    Pair p;
    p.setImages(2, 1);
    // Each flash page is refused twice at its first block; a limit of 2 still lets it through.
    p.replace = {{1, "N\r"}, {3, "N\r"}, {11, "N\r"}, {13, "N\r"}};
    p.machine.setMaxRestarts(2);
    p.start();
    p.run();
    p.expectProgrammed();
    EXPECT_FALSE(p.gaveUpCalled);
    EXPECT_DOUBLE_EQ(p.machine.retries(), 2.0);
    p.expectCounts(4, 0, 3);
}

// --- What is shown -----------------------------------------------------------------------------

TEST(DownloadMachine, ProgressShowsThePagesAlreadyFinished) {
    Pair p;
    p.setImages(3, 1);
    p.start();
    p.run();
    std::vector<int> shown;
    for (int bar : p.bars) {
        if (shown.empty() || shown.back() != bar) {
            shown.push_back(bar);
        }
    }
    // reset, flash pages 0..2 of 3, EEPROM page 0 of 1, the end.
    EXPECT_EQ(shown, (std::vector<int>{0, 33, 67, 0, 100}));
    EXPECT_NEAR(p.percents[3], 100.0 / 3, 1e-9);
    EXPECT_EQ(p.statuses.front(), "Waiting for Device");
}

TEST(DownloadMachine, UnexpectedLineIsReportedAndTheNextAckStillCounts) {
    for (Delivery d : {Delivery::Whole, Delivery::ByteByByte, Delivery::Merged}) {
        SCOPED_TRACE(nameOf(d));
        Pair p;
        p.delivery = d;
        p.setImages(1, 1);
        // Both lines in one chunk: decoding goes on after the report. "Aok" is an ack too.
        p.replace = {{0, "X\rA\r"}, {1, "\rAok\r"}};
        p.start();
        p.run();
        p.expectProgrammed();
        EXPECT_EQ(p.unexpected,
                  (std::vector<std::string>{"Unexpected Response X", "Unexpected Response "}));
        EXPECT_EQ(p.machine.retries(), 0.0);
    }
}

TEST(DownloadMachine, LongLinesKeepTheirMeaningAndAreReportedShortened) {
    for (Delivery d : {Delivery::Whole, Delivery::ByteByByte, Delivery::Merged}) {
        SCOPED_TRACE(nameOf(d));
        Pair p;
        p.delivery = d;
        p.setImages(1, 1);
        // An acknowledge of 1 MiB of A; then 100000 bytes of X, reported, and an acknowledge.
        p.replace = {{0, std::string(1 << 20, 'A') + "\r"},
                     {1, std::string(100000, 'X') + "\rA\r"}};
        p.start();
        p.run();
        p.expectProgrammed();
        EXPECT_EQ(p.unexpected,
                  std::vector<std::string>{"Unexpected Response " + std::string(40, 'X') +
                                           "... (100000 bytes)"});
        EXPECT_EQ(p.machine.retries(), 0.0);
    }
}

TEST(DownloadMachine, VersionText) {
    const std::pair<std::uint16_t, const char*> table[] = {
        {0, "0.0"},     {5, "0.5"},      {30, "3.0"},       {35, "3.5"},
        {99, "9.9"},    {100, "10.0"},   {123, "12.0"},     {125, "13.0"},
        {995, "100.0"}, {1234, "120.0"}, {65535, "6600.0"},
    };
    for (const auto& [word, text] : table) {
        EXPECT_EQ(versionNumber(word), text) << word;
    }
    EXPECT_EQ(versionText(30), "Version 3.0 Programmed");
}

// --- Events that must change nothing -----------------------------------------------------------

// Feeds an acknowledge, a refusal, garbage and a time-out; none may send or change anything.
void expectInert(Pair& p) {
    const auto sent = p.sent.size();
    const auto state = p.machine.state();
    const double retries = p.machine.retries();
    const int restarts = p.machine.counts().restarts;
    for (const char* line : {"A\r", "N\r", "X\r"}) {
        p.machine.received(bytesOf(std::string(line)));
    }
    p.machine.replyTimeout();
    EXPECT_EQ(p.sent.size(), sent);
    EXPECT_EQ(p.machine.state(), state);
    EXPECT_EQ(p.machine.retries(), retries);
    EXPECT_EQ(p.machine.counts().restarts, restarts);
    EXPECT_EQ(p.machine.counts().refusals + p.machine.counts().timeouts, restarts);
    EXPECT_TRUE(p.unexpected.empty());
}

TEST(DownloadMachine, RepliesDuringEntryAndAfterFinishChangeNothing) {
    Pair p;
    p.setImages(1, 1);
    p.start(true);
    expectInert(p);  // before the first tick
    for (int tick = 0; tick < 4; ++tick) {
        p.machine.tick();
        expectInert(p);  // between the entry commands
    }
    // On to the first finish frame of the end (state 25 done, ticking again).
    for (int limit = 10000; p.model.finishFrames() < 4 && limit > 0; --limit) {
        ASSERT_TRUE(p.event());
    }
    ASSERT_EQ(p.model.finishFrames(), 4);
    expectInert(p);
    p.run();
    p.expectProgrammed();
    EXPECT_EQ(p.model.finishFrames(), 5);
    // After the end every event is ignored, ticks included.
    expectInert(p);
    p.machine.tick();
    EXPECT_EQ(p.model.finishFrames(), 5);
}

// Lost port or closed dialog midway: the machine stops at once, its timers stop and nothing
// more is written, whatever events follow; the end it reached stays.
TEST(DownloadMachine, StoppedMidwayWritesNothingMore) {
    for (const DownloadEnd end : {DownloadEnd::Lost, DownloadEnd::Interrupted}) {
        SCOPED_TRACE(end == DownloadEnd::Lost ? "port lost" : "abandoned");
        Pair p;
        p.setImages(2, 1);
        p.start();
        for (int i = 0; i < 5; ++i) {
            p.event();
        }
        const auto sent = p.sent.size();
        if (end == DownloadEnd::Lost) {
            p.machine.portLost("the device was disconnected or closed");
        } else {
            p.machine.abandon();
        }
        EXPECT_FALSE(p.machine.running());
        EXPECT_EQ(p.machine.end(), end);
        EXPECT_FALSE(p.stepTimer);
        EXPECT_FALSE(p.replyTimer);
        if (end == DownloadEnd::Lost) {
            EXPECT_TRUE(p.detached);
            EXPECT_TRUE(p.closeEnabled);
            EXPECT_EQ(p.statuses.back(), "Connection lost");
            ASSERT_TRUE(p.ended);
            EXPECT_EQ(p.ended->lost, "the device was disconnected or closed");
        } else {
            EXPECT_FALSE(p.ended) << "the owner ended it, and knows";
        }
        while (!p.toPc.empty()) {
            p.event();
        }
        p.machine.tick();
        p.machine.replyTimeout();
        if (end == DownloadEnd::Interrupted) {
            p.machine.portLost("gone");  // too late to change how it ended
        }
        EXPECT_EQ(p.sent.size(), sent);
        EXPECT_FALSE((p.machine.end() == DownloadEnd::Programmed));
        EXPECT_EQ(p.machine.end(), end);
    }
}

// The device goes away while the machine waits in a state: a download with both finish frames
// written is complete (the instrument restarts into its program at once); any earlier loss is
// a failure. Finish frames the line kept (finishNotSent) are a failure in every state. States 6
// and 24 pass without waiting, 7 to 19 do not exist.
TEST(DownloadMachine, PortLostInEachStateIsAFailureUntilBothFinishFramesAreOut) {
    const std::pair<S, bool> table[] = {
        {S::EntryS0, false},      {S::EntryE0, false},      {S::EntryFinish1, false},
        {S::EntryFinish2, false}, {S::EntryFinish3, false}, {S::EntryE1, false},
        {S::EntryS127, false},    {S::EntryResume, false},  {S::FlashPageStart, false},
        {S::FlashBlock0, false},  {S::FlashBlock1, false},  {S::FlashBlock2, false},
        {S::FlashBlock3, false},  {S::FlashWrite, false},   {S::EepromPageStart, false},
        {S::EepromBlock0, false}, {S::EepromBlock1, false}, {S::EepromWrite, false},
        {S::Finish, false},       {S::Programmed, true},
    };
    for (const auto& [state, programmedIfLost] : table) {
        for (const bool kept : {false, true}) {
            SCOPED_TRACE("state " + std::to_string(static_cast<int>(state)) +
                         (kept ? ", finish frames kept" : ", port lost"));
            const bool programmed = programmedIfLost && !kept;
            Pair p;
            p.setImages(2, 2);
            p.start(true);
            for (int limit = 10000; p.machine.state() != state && p.machine.running() && limit > 0;
                 --limit) {
                ASSERT_TRUE(p.event());
            }
            ASSERT_EQ(p.machine.state(), state);
            ASSERT_TRUE(p.machine.running());
            const auto sent = p.sent.size();
            if (state == S::Finish || state == S::Programmed) {
                // After the entry sequence's 3: one, or both, of the end.
                EXPECT_EQ(p.model.finishFrames(), state == S::Finish ? 4 : 5);
            }

            if (kept) {
                p.machine.finishNotSent("the line stopped taking data");
            } else {
                p.machine.portLost("the device was disconnected or closed");
            }
            EXPECT_FALSE(p.machine.running());
            EXPECT_EQ((p.machine.end() == DownloadEnd::Programmed), programmed);
            EXPECT_EQ(p.machine.end(), programmed ? DownloadEnd::Programmed : DownloadEnd::Lost);
            EXPECT_EQ(p.finishedCalled, programmed);
            EXPECT_EQ(p.statuses.back(), programmed ? "Version 3.0 Programmed" : "Connection lost");
            EXPECT_EQ(p.bars.back() == 100, programmed);
            EXPECT_TRUE(p.closeEnabled);
            EXPECT_TRUE(p.detached);
            EXPECT_FALSE(p.stepTimer);
            EXPECT_FALSE(p.replyTimer);
            p.machine.tick();
            p.machine.replyTimeout();
            p.machine.received(bytesOf(std::string("A\r")));
            EXPECT_EQ(p.sent.size(), sent);
        }
    }
}

TEST(DownloadMachine, AFinishFrameThePortCouldNotSendLeavesTheDownloadUnfinished) {
    Pair p;
    p.setImages(1, 1);
    p.start();
    while (p.machine.state() != S::Finish) {
        ASSERT_TRUE(p.event());
    }
    // The device went away after the first finish frame; the port drops the second.
    p.portGone = true;
    for (int tick = 0; tick < 3; ++tick) {
        p.machine.tick();
    }
    EXPECT_EQ(p.machine.state(), S::Finish);
    EXPECT_EQ(p.model.finishFrames(), 1);
    p.machine.portLost("the device was disconnected or closed");
    EXPECT_FALSE((p.machine.end() == DownloadEnd::Programmed));
    EXPECT_FALSE(p.finishedCalled);
    EXPECT_EQ(p.statuses.back(), "Connection lost");
}

TEST(DownloadMachine, PageInProgressFollowsTheDownload) {
    for (const bool withFlash : {true, false}) {
        SCOPED_TRACE(withFlash ? "flash and EEPROM" : "EEPROM only");
        Pair p;
        p.setImages(2, 2);
        p.start(true, withFlash);
        // Every page the machine reports between two events, each once, in order.
        std::vector<std::tuple<Memory, int, int>> seen;
        while (p.machine.running()) {
            const PageInProgress at = p.machine.pageInProgress();
            const std::tuple<Memory, int, int> now{at.memory, at.page, at.pages};
            if (seen.empty() || seen.back() != now) {
                seen.push_back(now);
            }
            ASSERT_TRUE(p.event());
        }
        std::vector<std::tuple<Memory, int, int>> expected;
        if (withFlash) {
            expected = {{Memory::Flash, 0, 2}, {Memory::Flash, 1, 2}};
        }
        // The entry sequence already names the first page to come; the end, the page count.
        for (int page = 0; page <= 2; ++page) {
            expected.emplace_back(Memory::Eeprom, page, 2);
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST(DownloadMachine, NeverSendsOutsideTheImages) {
    Pair p;
    // An image without pages is refused before anything goes out.
    p.machine.setImages(imageOf(100, kFlashSize, 64, 1), imageOf(0, kEepromSize, 32, 2));
    p.machine.reset();
    EXPECT_THROW(p.machine.begin(1, false, true), std::invalid_argument);
    EXPECT_FALSE(p.machine.running());

    EXPECT_TRUE(p.sent.empty());

    // Whatever page a step were to reach, no byte beyond the image is read.
    struct Case {
        int page, pages, pageSize, imageSize;
        bool inside;
    };
    for (const Case& c :
         {Case{0, 112, 64, kFlashSize, true}, Case{111, 112, 64, kFlashSize, true},
          Case{112, 112, 64, kFlashSize, false}, Case{-1, 16, 32, kEepromSize, false},
          Case{15, 16, 32, kEepromSize, true}, Case{16, 17, 32, kEepromSize, false},
          Case{0, 1, 0, kEepromSize, false}, Case{0, 1, 64, 32, false}}) {
        SCOPED_TRACE("page " + std::to_string(c.page) + " of " + std::to_string(c.pages));
        if (c.inside) {
            EXPECT_EQ(pageBase(c.page, c.pages, c.pageSize, c.imageSize), c.page * c.pageSize);
        } else {
            EXPECT_THROW(pageBase(c.page, c.pages, c.pageSize, c.imageSize), std::logic_error);
        }
    }
}

// --- Faults ------------------------------------------------------------------------------------

TEST(DownloadMachine, RandomFaultsStillProgramEveryByte) {
    double retries = 0;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Pair p(sim::Faults{.refuse = 0.08,
                           .silence = 0.04,
                           .unexpected = 0.04,
                           .escapedTail = 0.1,
                           .split = 0.3,
                           .seed = seed});
        p.delivery = static_cast<Delivery>(seed % 3);
        p.setImages(3 + seed % 3, 2, seed);
        p.start(seed % 2 == 0);
        p.run();
        p.expectProgrammed();
        // Every refusal and every frame left unanswered restarted a page once.
        p.expectCounts(p.model.refusals(), p.model.unanswered(), 3 + seed % 3 + 2);
        retries += p.machine.retries();
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GT(retries, 100.0);  // the faults did happen
}

}  // namespace
}  // namespace qx
