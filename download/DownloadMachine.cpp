#include "download/DownloadMachine.h"

#include <algorithm>
#include <stdexcept>

#include "link/Frames.h"

namespace qx {

namespace {

using S = DownloadState;

// Every transition of a download is in kRows, one row per state, so that one line answers
// "what happens in state S on event E". Its columns:
// - sends: what the state writes when the machine enters it (by an acknowledge, a restart, a
//   choice, or a tick that runs it).
// - pace: how the next step comes. Keep: as it was. Replies: the instrument's replies pace
//   the machine (the step ticks stop and a full reply time-out runs from now). Ticks: the
//   step timer paces it and no reply is awaited. Now: on at once to the state the row
//   chooses (see below), entered in the same step. End: nothing paces it any more; the
//   version is shown.
// - ack, refusal, time-out: Next enters the next state; Restart enters `page` again (the
//   page in progress from its page-start, nothing finished sent twice) and counts the restart;
//   Ignore changes nothing. They count only while replies pace the machine.
// - tick, while the ticks pace: Run enters the state; FinishAgain writes the finish frame a
//   second time (the instrument does not answer it, so the download ends on the ticks). Then,
//   while the ticks still pace, the machine moves on to the next state.
// - page: the page-start of the state's memory, where its restarts and its next page begin;
//   last: where a Now row goes past the last page.
// The next state is always State + 1: a page's rows follow its page-start (checked below),
// the end is 25 then 26, and the entry sequence runs 100 to 107. Only the Now rows go
// elsewhere: a page step (6, 24) to `page` while pages remain, else to `last`; the end of the
// entry sequence (107) to ResumeState, the memory the download starts with.
// What is code, because it is data rather than a transition: the frames' bytes and the page
// data (a block's offset is its place after the page-start), the status and progress shown,
// the limit on restarts, and what the end shows.
enum class Send : std::uint8_t { Nothing, PageStart, Block, PageWrite, Finish, S0, E0, E1, S127 };
enum class Pace : std::uint8_t { Keep, Replies, Ticks, Now, End };
enum class On : std::uint8_t { Ignore, Next, Restart };
enum class Tick : std::uint8_t { Never, Run, FinishAgain };

struct Row {
    S state;
    Send sends;
    Pace pace;
    On ack;
    On refusal;
    On timeout;
    Tick tick;
    S page;
    S last;
};

using enum Send;
using enum Pace;
using enum On;
using enum Tick;
constexpr S kFlash = S::FlashPageStart;
constexpr S kEeprom = S::EepromPageStart;
constexpr S kFinish = S::Finish;

// clang-format off
constexpr Row kRows[] = {
    // state             sends      pace     ack     refusal  time-out tick         page     last
    {S::FlashPageStart,  PageStart, Replies, Next,   Restart, Restart, Run,         kFlash,  {}},
    {S::FlashBlock0,     Block,     Keep,    Next,   Restart, Restart, Never,       kFlash,  {}},
    {S::FlashBlock1,     Block,     Keep,    Next,   Restart, Restart, Never,       kFlash,  {}},
    {S::FlashBlock2,     Block,     Keep,    Next,   Restart, Restart, Never,       kFlash,  {}},
    {S::FlashBlock3,     Block,     Keep,    Next,   Restart, Restart, Never,       kFlash,  {}},
    {S::FlashWrite,      PageWrite, Keep,    Next,   Restart, Restart, Never,       kFlash,  {}},
    {S::FlashNextPage,   Nothing,   Now,     Ignore, Ignore,  Ignore,  Never,       kFlash,  kEeprom},
    {S::EepromPageStart, PageStart, Replies, Next,   Restart, Restart, Run,         kEeprom, {}},
    {S::EepromBlock0,    Block,     Keep,    Next,   Restart, Restart, Never,       kEeprom, {}},
    {S::EepromBlock1,    Block,     Keep,    Next,   Restart, Restart, Never,       kEeprom, {}},
    {S::EepromWrite,     PageWrite, Keep,    Next,   Restart, Restart, Never,       kEeprom, {}},
    {S::EepromNextPage,  Nothing,   Now,     Ignore, Ignore,  Ignore,  Never,       kEeprom, kFinish},
    {S::Finish,          Finish,    Ticks,   Ignore, Ignore,  Ignore,  FinishAgain, kEeprom, {}},
    {S::Programmed,      Nothing,   End,     Ignore, Ignore,  Ignore,  Run,         kEeprom, {}},
    {S::EntryS0,         S0,        Ticks,   Ignore, Ignore,  Ignore,  Run,         {},      {}},
    {S::EntryE0,         E0,        Keep,    Ignore, Ignore,  Ignore,  Run,         {},      {}},
    {S::EntryFinish1,    Finish,    Keep,    Ignore, Ignore,  Ignore,  Run,         {},      {}},
    {S::EntryFinish2,    Finish,    Keep,    Ignore, Ignore,  Ignore,  Run,         {},      {}},
    {S::EntryFinish3,    Finish,    Keep,    Ignore, Ignore,  Ignore,  Run,         {},      {}},
    {S::EntryE1,         E1,        Keep,    Ignore, Ignore,  Ignore,  Run,         {},      {}},
    {S::EntryS127,       S127,      Keep,    Ignore, Ignore,  Ignore,  Run,         {},      {}},
    {S::EntryResume,     Nothing,   Now,     Ignore, Ignore,  Ignore,  Run,         {},      {}},
};
// clang-format on

constexpr const Row* findRow(int state) {
    for (const Row& r : kRows) {
        if (static_cast<int>(r.state) == state) {
            return &r;
        }
    }
    return nullptr;
}

constexpr S plusOne(S state) {
    return static_cast<S>(static_cast<int>(state) + 1);
}

// A Now row with a `last` is a page step (6, 24); the one without ends the entry sequence.
constexpr bool isPageStep(const Row& r) {
    return r.pace == Now && r.last != S{};
}

// The table holds together: every next state exists, a page's rows follow its page-start as
// the page routine runs them (its blocks in order, the write, the page step), every restart
// enters a page-start, and no state awaits a reply it would ignore.
constexpr bool wellFormed(S pageStart, int blocks) {
    const int first = static_cast<int>(pageStart);
    for (int k = 0; k <= blocks + 2; ++k) {
        const Row* r = findRow(first + k);
        const Send expected = k == 0            ? PageStart
                              : k <= blocks     ? Block
                              : k == blocks + 1 ? PageWrite
                                                : Nothing;
        if (r == nullptr || r->sends != expected || r->page != pageStart ||
            (k <= blocks + 1) != (r->ack == Next) || (k == blocks + 2) != isPageStep(*r)) {
            return false;
        }
    }
    for (const Row& r : kRows) {
        const bool movesOn = r.ack == Next || (r.tick != Never && r.pace != Now && r.pace != End);
        const bool restarts = r.refusal == Restart || r.timeout == Restart;
        if ((movesOn && findRow(static_cast<int>(r.state) + 1) == nullptr) ||
            (restarts && findRow(static_cast<int>(r.page))->sends != PageStart) ||
            (isPageStep(r) && findRow(static_cast<int>(r.last)) == nullptr) ||
            (r.ack == Next) != (r.refusal == Restart) ||
            (r.ack == Next) != (r.timeout == Restart)) {
            return false;
        }
    }
    return true;
}
static_assert(wellFormed(kFlash, kFlashBlocks) && wellFormed(kEeprom, kEepromBlocks));

// State is only ever set to a state of the table.
const Row& rowOf(S state) {
    if (const Row* row = findRow(static_cast<int>(state))) {
        return *row;
    }
    throw std::logic_error("state " + std::to_string(static_cast<int>(state)) + " has no row");
}

Memory memoryOf(const Row& row) {
    return row.page == kFlash ? Memory::Flash : Memory::Eeprom;
}

// What sets the pages of one memory apart; where they go is in the table.
struct MemoryLayout {
    int blocks;  // block-loads of kBlockSize per page
    CommandFrame (*writeFrame)(std::uint16_t address);
};

constexpr MemoryLayout kFlashLayout{kFlashBlocks, flashWriteFrame};
constexpr MemoryLayout kEepromLayout{kEepromBlocks, eepromWriteFrame};

const MemoryLayout& layoutOf(Memory memory) {
    return memory == Memory::Flash ? kFlashLayout : kEepromLayout;
}

// Copies an image into a fixed memory array; bytes the image does not cover stay 0xFF.
template <std::size_t N>
void copyImage(const HexImage& image, std::array<std::uint8_t, N>& memory) {
    memory.fill(0xFF);
    const std::size_t n = std::min(image.bytes.size(), N);
    std::copy_n(image.bytes.begin(), n, memory.begin());
}

// The pages of an image set directly, counted as the loader counts them.
int pagesOfUsed(const HexImage& image, int memorySize, int pageSize) {
    return pageCount(std::clamp(image.used, 0, memorySize), pageSize);
}

}  // namespace

int pageBase(int page, int pages, int pageSize, int imageSize) {
    if (page < 0 || page >= pages || pageSize <= 0 || pageSize > imageSize ||
        page > (imageSize - pageSize) / pageSize) {
        throw std::logic_error("page " + std::to_string(page) + " lies outside the image");
    }
    return page * pageSize;
}

// One memory as its pages go out: what sets it apart, and where its pages stand.
struct DownloadMachine::MemoryPages {
    Memory memory;
    const MemoryLayout& layout;
    int pageSize;
    ByteView image;
    int& page;
    int pages;
};

DownloadMachine::MemoryPages DownloadMachine::pagesOf(Memory memory) {
    if (memory == Memory::Flash) {
        return {memory, layoutOf(memory), FlashPageSize, FlashImage, FlashPage, FlashPages};
    }
    return {memory, layoutOf(memory), EepromPageSize, EepromImage, EepromPage, EepromPages};
}

DownloadMachine::DownloadMachine(DownloadLine& line, DownloadView& view)
    : line_(line), view_(view) {
    FlashImage.fill(0xFF);
    EepromImage.fill(0xFF);
}

// --- Images ----------------------------------------------------------------------------------

void DownloadMachine::setImages(const HexImage& flash, const HexImage& eeprom) {
    setFlashImage(flash);
    setEepromImage(eeprom);
}

void DownloadMachine::setFlashImage(const HexImage& flash) {
    copyImage(flash, FlashImage);
    FlashPages = pagesOfUsed(flash, kFlashSize, kFlashPageSize);
}

void DownloadMachine::setEepromImage(const HexImage& eeprom) {
    copyImage(eeprom, EepromImage);
    EepromPages = pagesOfUsed(eeprom, kEepromSize, kEepromPageSize);
    // The version always describes the image about to be sent.
    FirmwareVersion = firmwareVersionOf(EepromImage);
}

// --- Preparation -----------------------------------------------------------------------------

void DownloadMachine::reset() {
    running_ = false;
    end_ = DownloadEnd::None;
    lineDown_ = false;
    restartsInRow_ = 0;
    endToTell_.reset();
    decoder_.reset();
    FlashPage = 0;
    FlashPageSize = kFlashPageSize;
    EepromPage = 0;
    EepromPageSize = kEepromPageSize;
    view_.on(event::Waiting{});
}

void DownloadMachine::begin(std::uint16_t markerWord, bool sendBoot, bool withFlash) {
    checkPages(withFlash);
    MarkerWord = markerWord;
    if (MarkerWord != 0) {
        EepromImage[2] = static_cast<std::uint8_t>(MarkerWord & 0xFF);
        EepromImage[3] = static_cast<std::uint8_t>(MarkerWord >> 8);
    }
    start(sendBoot, withFlash);
}

// The firmware's images are sent as they are: their pages, version and marker word were worked
// out once, when it was loaded.
void DownloadMachine::begin(const Firmware& firmware, bool sendBoot) {
    copyImage(firmware.flash ? firmware.flash->image : HexImage{}, FlashImage);
    FlashPages = firmware.flash ? firmware.flash->image.pages : 0;
    copyImage(firmware.eeprom.image, EepromImage);
    EepromPages = firmware.eeprom.image.pages;
    FirmwareVersion = firmware.version;
    checkPages(firmware.flash.has_value());
    MarkerWord = firmware.markerWord;
    start(sendBoot, firmware.flash.has_value());
}

// An empty image would be a download of nothing; refuse before a byte goes out.
void DownloadMachine::checkPages(bool withFlash) const {
    if (withFlash && (FlashPages < 1 || FlashPages > kFlashSize / FlashPageSize)) {
        throw std::invalid_argument("the flash image has no pages to send");
    }
    if (EepromPages < 1 || EepromPages > kEepromSize / EepromPageSize) {
        throw std::invalid_argument("the EEPROM image has no pages to send");
    }
}

void DownloadMachine::start(bool sendBoot, bool withFlash) {
    ResumeState = withFlash ? S::FlashPageStart : S::EepromPageStart;
    State = sendBoot ? S::EntryS0 : ResumeState;
    restartsInRow_ = 0;
    counts_ = {};
    lastRestart_.reset();
    endToTell_.reset();
    end_ = DownloadEnd::None;
    lineDown_ = false;
    running_ = true;
    paceByTicks(true);  // the first tick enters the first state
}

// --- Entering a state: its row's pace, then what it sends -----------------------------------

void DownloadMachine::Step() {
    view_.on(event::StateEntered{static_cast<int>(State)});
    const Row& row = rowOf(State);
    // Replies pace a page from before its page-start goes out, so that a write that fails is
    // answered by the time-out; the ticks take over once their first command is out.
    if (row.pace == Replies) {
        paceByTicks(false);
        line_.restartReplyTimer();
    } else if (row.pace == End) {
        line_.detachReceiver();
        stop(DownloadEnd::Programmed);
    }
    const Memory memory = memoryOf(row);
    switch (row.sends) {
        case Nothing:
            break;
        case PageStart:
            startPage(pagesOf(memory));
            break;
        case Block:
            sendBlock(pagesOf(memory), static_cast<int>(State) - static_cast<int>(row.page) - 1);
            break;
        case PageWrite:
            writePage(pagesOf(memory));
            break;
        case Finish:
            send(finishFrame());
            break;
        case S0:
            send(raw::kS0);
            break;
        case E0:
            send(raw::kE0);
            break;
        case E1:
            send(raw::kE1);
            break;
        case S127:
            send(raw::kS127);
            break;
    }
    if (row.pace == Ticks) {
        paceByTicks(true);
        line_.stopReplyTimer();
    } else if (row.pace == Now) {
        if (isPageStep(row)) {
            const MemoryPages m = pagesOf(memory);
            ++m.page;
            restartsInRow_ = 0;
            State = m.page < m.pages ? row.page : row.last;
        } else {
            State = ResumeState;
        }
        Step();
    }
}

void DownloadMachine::paceByTicks(bool ticks) {
    Timed = ticks;
    if (ticks) {
        line_.startStepTimer();
    } else {
        line_.stopStepTimer();
    }
}

// --- The page routine, for either memory -----------------------------------------------------

void DownloadMachine::startPage(const MemoryPages& m) {
    view_.on(event::PageStarted{{m.memory, m.page, m.pages}});
    send(pageStartFrame());
}

void DownloadMachine::sendBlock(const MemoryPages& m, int block) {
    const int base = pageBase(m.page, m.pages, m.pageSize, static_cast<int>(m.image.size()));
    const std::size_t offset = static_cast<std::size_t>(block) * kBlockSize;
    if (block < 0 || block >= m.layout.blocks ||
        offset + kBlockSize > static_cast<std::size_t>(m.pageSize)) {
        throw std::logic_error("block offset " + std::to_string(offset) + " lies outside the page");
    }
    const auto data = std::span<const std::uint8_t, kBlockSize>(
        m.image.data() + static_cast<std::size_t>(base) + offset, kBlockSize);
    send(blockLoadFrame(static_cast<std::uint8_t>(offset), data));
}

void DownloadMachine::writePage(const MemoryPages& m) {
    view_.on(event::PageWriting{{m.memory, m.page, m.pages}});
    const int base = pageBase(m.page, m.pages, m.pageSize, static_cast<int>(m.image.size()));
    send(m.layout.writeFrame(static_cast<std::uint16_t>(base)));
}

// --- Events: each does what its column of the current row says -------------------------------

// Does what an event's column says (Column: On); true when it restarted the page.
template <typename Column>
bool DownloadMachine::follow(Column column) {
    switch (column) {
        case Ignore:
            return false;
        case Next:
            State = plusOne(State);
            Step();
            return false;
        case Restart:
            if (!mayRestart()) {
                return false;
            }
            State = rowOf(State).page;
            Step();
            return true;
    }
    return false;
}

template <typename Handle>
void DownloadMachine::handle(Handle&& handleEvent) {
    struct Depth {
        int& depth;
        explicit Depth(int& d) : depth(d) { ++depth; }
        ~Depth() { --depth; }
    };
    {
        const Depth scope(depth_);
        handleEvent();
    }
    if (depth_ == 0 && endToTell_) {
        const event::Ended ended = std::move(*endToTell_);
        endToTell_.reset();
        view_.on(ended);
    }
}

void DownloadMachine::tick() {
    handle([this] {
        if (!listening() || !Timed) {
            return;
        }
        switch (rowOf(State).tick) {
            case Never:
                return;
            case Run:
                Step();
                break;
            case FinishAgain:
                view_.on(event::StateEntered{static_cast<int>(State)});
                send(finishFrame());
                break;
        }
        // A command the port could not send does not count as done; an end stays where it is.
        if (Timed && listening()) {
            State = plusOne(State);
        }
    });
}

void DownloadMachine::replyTimeout() {
    handle([this] {
        if (!listening() || Timed) {
            return;
        }
        if (follow(rowOf(State).timeout)) {
            line_.restartReplyTimer();
            countRestart(RestartCause::Timeout);
        }
    });
}

void DownloadMachine::received(ByteView bytes) {
    handle([&] {
        for (std::uint8_t byte : bytes) {
            if (!listening()) {
                return;  // ended (or the port found gone) by an earlier line of this chunk
            }
            if (decoder_.feed(byte)) {
                replyLine(decoder_.line(), decoder_.length());
            }
        }
    });
}

void DownloadMachine::replyLine(const Bytes& line, std::uint64_t length) {
    handle([&] {
        if (!listening()) {
            return;
        }
        view_.on(event::Replied{line, length});
        const Row& row = rowOf(State);
        if (Timed || row.ack == Ignore) {
            return;  // nothing is awaited: entry sequence, finish frame
        }
        line_.restartReplyTimer();
        const int first = line.empty() ? -1 : line.front();
        if (first == kAck) {
            follow(row.ack);
        } else if (first == kRefuse) {
            if (follow(row.refusal)) {
                countRestart(RestartCause::Refusal);
            }
        } else {
            // Told without blocking; the reply timer restarts the page if nothing good follows.
            view_.on(event::Unexpected{line, length});
        }
    });
}

void DownloadMachine::portLost(const std::string& what) {
    handle([&] {
        if (!running_) {
            return;
        }
        if (finishWritten()) {
            endOnceWritten();  // nothing was left to send
            return;
        }
        line_.detachReceiver();
        stop(DownloadEnd::Lost, what);
    });
}

void DownloadMachine::finishNotSent(const std::string& what) {
    handle([&] {
        if (running_) {
            line_.detachReceiver();
            stop(DownloadEnd::Lost, what);
        }
    });
}

void DownloadMachine::endOnceWritten() {
    handle([this] {
        if (finishWritten()) {
            Step();
        }
    });
}

void DownloadMachine::abandon() {
    if (running_) {
        stop(DownloadEnd::Interrupted);
        endToTell_.reset();  // its owner ended it, and knows
    }
}

// --- Queries and helpers ---------------------------------------------------------------------

PageInProgress DownloadMachine::pageInProgress() const {
    // The entry sequence leads to the first page of the memory it resumes with.
    const Memory memory = memoryOf(rowOf(State >= S::EntryS0 ? ResumeState : State));
    if (memory == Memory::Flash) {
        return {memory, FlashPage, FlashPages};
    }
    return {memory, EepromPage, EepromPages};
}

bool DownloadMachine::finishWritten() const {
    return running_ && Timed && State == S::Programmed;
}

// The dialog's score weighs a time-out as a full retry and a refusal as half of one.
void DownloadMachine::countRestart(RestartCause cause) {
    ++counts_.restarts;
    if (cause == RestartCause::Refusal) {
        ++counts_.refusals;
        counts_.retries += 0.5;
    } else {
        ++counts_.timeouts;
        counts_.retries += 1.0;
    }
    lastRestart_ = cause;
    view_.on(event::Restarted{cause, restartsInRow_, counts_});
}

bool DownloadMachine::mayRestart() {
    if (maxRestarts_ > 0 && restartsInRow_ >= maxRestarts_) {
        stop(DownloadEnd::GaveUp);
        return false;
    }
    ++restartsInRow_;
    return true;
}

void DownloadMachine::stop(DownloadEnd end, std::string lost) {
    running_ = false;
    end_ = end;
    line_.stopStepTimer();
    line_.stopReplyTimer();
    endToTell_ = event::Ended{end,          FirmwareVersion, counts_, pageInProgress(),
                              lastRestart_, std::move(lost)};
}

void DownloadMachine::send(ByteView bytes) {
    view_.on(event::Writing{bytes});
    if (!line_.writeBytes(bytes)) {
        lineDown_ = true;
    }
}

}  // namespace qx
