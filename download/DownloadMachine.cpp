#include "download/DownloadMachine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "link/Frames.h"
#include "link/ReplyText.h"

namespace qx {

namespace {

using S = DownloadState;

// What Step does in a state.
enum class Action : std::uint8_t {
    Nothing,
    PageStart,    // page-start frame; from now on the page's replies pace the machine
    BlockLoad,    // block-load frame of the page in progress
    PageWrite,    // write frame of the page in progress
    NextPage,     // on to the next page, or past the last one, and runs that state at once
    Finish,       // finish frame; from now on the ticks pace the machine
    Programmed,   // the end: the version is shown and Close enabled
    EntryStart,   // the first raw command of the entry sequence; starts the ticks
    Raw,          // a raw command of the entry sequence
    EntryFinish,  // a finish frame of the entry sequence
    Resume,       // hands over to ResumeState and runs it at once
};

// One state: what Step does there, and what the events do while the machine waits in it.
// - awaitsReply: a page is in progress. An acknowledge moves on to `next` and runs it; a
//   refusal or a time-out starts the page again from its page-start and counts in Retries.
//   In every other state replies and time-outs change nothing.
// - A tick, while Timed, runs the state and then, if still Timed, moves on to `next`.
// NextPage and Resume choose where they go themselves and are never waited in.
struct Row {
    S state;
    Action action;
    Memory memory;  // the page's memory (page states and the end)
    int block;      // of a block-load, from 0
    ByteView raw;   // of a raw command
    bool awaitsReply;
    S next;
};

constexpr Memory F = Memory::Flash;
constexpr Memory E = Memory::Eeprom;

// clang-format off
constexpr Row kRows[] = {
    // state             action               memory block raw          awaits next
    {S::FlashPageStart,  Action::PageStart,   F,     0,    {},          true,  S::FlashBlock0},
    {S::FlashBlock0,     Action::BlockLoad,   F,     0,    {},          true,  S::FlashBlock1},
    {S::FlashBlock1,     Action::BlockLoad,   F,     1,    {},          true,  S::FlashBlock2},
    {S::FlashBlock2,     Action::BlockLoad,   F,     2,    {},          true,  S::FlashBlock3},
    {S::FlashBlock3,     Action::BlockLoad,   F,     3,    {},          true,  S::FlashWrite},
    {S::FlashWrite,      Action::PageWrite,   F,     0,    {},          true,  S::FlashNextPage},
    {S::FlashNextPage,   Action::NextPage,    F,     0,    {},          false, S::FlashNextPage},
    {S::EepromPageStart, Action::PageStart,   E,     0,    {},          true,  S::EepromBlock0},
    {S::EepromBlock0,    Action::BlockLoad,   E,     0,    {},          true,  S::EepromBlock1},
    {S::EepromBlock1,    Action::BlockLoad,   E,     1,    {},          true,  S::EepromWrite},
    {S::EepromWrite,     Action::PageWrite,   E,     0,    {},          true,  S::EepromNextPage},
    {S::EepromNextPage,  Action::NextPage,    E,     0,    {},          false, S::EepromNextPage},
    {S::Finish,          Action::Finish,      E,     0,    {},          false, S::Programmed},
    {S::Programmed,      Action::Programmed,  E,     0,    {},          false, S::Programmed},
    {S::EntryS0,         Action::EntryStart,  F,     0,    raw::kS0,    false, S::EntryE0},
    {S::EntryE0,         Action::Raw,         F,     0,    raw::kE0,    false, S::EntryFinish1},
    {S::EntryFinish1,    Action::EntryFinish, F,     0,    {},          false, S::EntryFinish2},
    {S::EntryFinish2,    Action::EntryFinish, F,     0,    {},          false, S::EntryFinish3},
    {S::EntryFinish3,    Action::EntryFinish, F,     0,    {},          false, S::EntryE1},
    {S::EntryE1,         Action::Raw,         F,     0,    raw::kE1,    false, S::EntryS127},
    {S::EntryS127,       Action::Raw,         F,     0,    raw::kS127,  false, S::EntryResume},
    {S::EntryResume,     Action::Resume,      F,     0,    {},          false, S::EntryResume},
};
// clang-format on

// What sets the pages of one memory apart; everything else about a page is the same routine.
struct MemoryLayout {
    const char* status;
    int blocks;  // block-loads of kBlockSize per page
    CommandFrame (*writeFrame)(std::uint16_t address);
    S pageStart;  // a page's states follow it; restarts come back here
    S afterLastPage;
};

constexpr MemoryLayout kFlashLayout{"Programming Flash", kFlashBlocks, flashWriteFrame,
                                    S::FlashPageStart, S::EepromPageStart};
constexpr MemoryLayout kEepromLayout{"Programming EEPROM", kEepromBlocks, eepromWriteFrame,
                                     S::EepromPageStart, S::Finish};

// A page's rows follow its page-start as the page routine runs them: the blocks in order, the
// write, the step to the next page, each acknowledge leading to the row after it.
constexpr bool rowsFollow(Memory memory, const MemoryLayout& layout) {
    const auto row = [](int state) -> const Row* {
        for (const Row& r : kRows) {
            if (static_cast<int>(r.state) == state) {
                return &r;
            }
        }
        return nullptr;
    };
    const int first = static_cast<int>(layout.pageStart);
    const int last = first + layout.blocks + 2;  // page-start, blocks, write, next page
    for (int state = first; state <= last; ++state) {
        const Row* r = row(state);
        const int k = state - first;
        const Action expected = k == 0                   ? Action::PageStart
                                : k <= layout.blocks     ? Action::BlockLoad
                                : k == layout.blocks + 1 ? Action::PageWrite
                                                         : Action::NextPage;
        if (r == nullptr || r->memory != memory || r->action != expected ||
            (expected == Action::BlockLoad && r->block != k - 1) ||
            r->awaitsReply != (state < last) ||
            (r->awaitsReply && static_cast<int>(r->next) != state + 1)) {
            return false;
        }
    }
    return true;
}
static_assert(rowsFollow(Memory::Flash, kFlashLayout) && rowsFollow(Memory::Eeprom, kEepromLayout));

const MemoryLayout& layoutOf(Memory memory) {
    return memory == Memory::Flash ? kFlashLayout : kEepromLayout;
}

const Row& rowOf(S state) {
    for (const Row& row : kRows) {
        if (row.state == state) {
            return row;
        }
    }
    static constexpr Row kNoState{S::Programmed, Action::Nothing, E, 0, {}, false, S::Programmed};
    return kNoState;
}

// Copies an image into a fixed memory array; bytes the image does not cover stay 0xFF.
template <std::size_t N>
int copyImage(const HexImage& image, std::array<std::uint8_t, N>& memory, int pageSize) {
    memory.fill(0xFF);
    const std::size_t n = std::min(image.bytes.size(), N);
    std::copy_n(image.bytes.begin(), n, memory.begin());
    return pageCount(std::clamp(image.used, 0, static_cast<int>(N)), pageSize);
}

// First byte of page `page` inside an image of `imageSize` bytes, or throws: no byte outside
// the image and no page beyond the page count is ever sent, whatever the replies did.
int pageBase(int page, int pages, int pageSize, int imageSize) {
    if (page < 0 || page >= pages || pageSize <= 0 || pageSize > imageSize ||
        page > (imageSize - pageSize) / pageSize) {
        throw std::logic_error("page " + std::to_string(page) + " lies outside the image");
    }
    return page * pageSize;
}

}  // namespace

// One memory as its pages go out: what sets it apart, and where its pages stand.
struct DownloadMachine::MemoryPages {
    const MemoryLayout& layout;
    int pageSize;
    ByteView image;
    int& page;
    int pages;
};

DownloadMachine::MemoryPages DownloadMachine::pagesOf(Memory memory) {
    if (memory == Memory::Flash) {
        return {layoutOf(memory), FlashPageSize, FlashImage, FlashPage, FlashPages};
    }
    return {layoutOf(memory), EepromPageSize, EepromImage, EepromPage, EepromPages};
}

DownloadMachine::DownloadMachine(DownloadLine& line, DownloadView& view)
    : line_(line), view_(view) {
    FlashImage.fill(0xFF);
    EepromImage.fill(0xFF);
}

// --- Loading ---------------------------------------------------------------------------------

void DownloadMachine::LoadFlashHex(const std::string& file) {
    const HexImage image = loadHex(file, kFlashSize, kFlashPageSize);
    FlashPages = copyImage(image, FlashImage, kFlashPageSize);
    FlashBytes = image.used;
}

void DownloadMachine::LoadEepromHex(const std::string& file) {
    setEepromImage(loadHex(file, kEepromSize, kEepromPageSize));
}

void DownloadMachine::setImages(const HexImage& flash, const HexImage& eeprom) {
    FlashPages = copyImage(flash, FlashImage, kFlashPageSize);
    FlashBytes = flash.used;
    setEepromImage(eeprom);
}

void DownloadMachine::setEepromImage(const HexImage& eeprom) {
    EepromPages = copyImage(eeprom, EepromImage, kEepromPageSize);
    EepromBytes = eeprom.used;
    // The version always describes the image about to be sent.
    FirmwareVersion = firmwareVersionOf(EepromImage);
}

void DownloadMachine::setImagesFrom(const DownloadMachine& loaded) {
    FlashImage = loaded.FlashImage;
    EepromImage = loaded.EepromImage;
    FlashPages = loaded.FlashPages;
    FlashBytes = loaded.FlashBytes;
    EepromPages = loaded.EepromPages;
    EepromBytes = loaded.EepromBytes;
    FirmwareVersion = loaded.FirmwareVersion;
}

// --- Preparation -----------------------------------------------------------------------------

void DownloadMachine::reset() {
    running_ = false;
    end_ = DownloadEnd::None;
    lineDown_ = false;
    restartsInRow_ = 0;
    view_.showStatus("Waiting for Device");
    decoder_.reset();
    FlashPage = 0;
    FlashPageSize = kFlashPageSize;
    EepromPage = 0;
    EepromPageSize = kEepromPageSize;
    view_.showProgress(0.0, 0);
}

void DownloadMachine::begin(std::uint16_t markerWord, bool sendBoot, bool withFlash) {
    // An empty image would be a download of nothing; refuse before a byte goes out.
    if (withFlash && (FlashPages < 1 || FlashPages > kFlashSize / FlashPageSize)) {
        throw std::invalid_argument("the flash image has no pages to send");
    }
    if (EepromPages < 1 || EepromPages > kEepromSize / EepromPageSize) {
        throw std::invalid_argument("the EEPROM image has no pages to send");
    }
    MarkerWord = markerWord;
    if (MarkerWord != 0) {
        EepromImage[2] = static_cast<std::uint8_t>(MarkerWord & 0xFF);
        EepromImage[3] = static_cast<std::uint8_t>(MarkerWord >> 8);
    }
    ResumeState = withFlash ? S::FlashPageStart : S::EepromPageStart;
    State = sendBoot ? S::EntryS0 : ResumeState;
    Timed = true;
    Retries = 0.0;
    view_.showRetries(Retries);
    restartsInRow_ = 0;
    end_ = DownloadEnd::None;
    lineDown_ = false;
    running_ = true;
    line_.startStepTimer();
}

// --- What each state does --------------------------------------------------------------------

void DownloadMachine::Step() {
    view_.showState(static_cast<int>(State));
    const Row& row = rowOf(State);
    switch (row.action) {
        case Action::Nothing:
            break;
        case Action::PageStart:
            startPage(pagesOf(row.memory));
            break;
        case Action::BlockLoad:
            sendBlock(pagesOf(row.memory), row.block);
            break;
        case Action::PageWrite:
            writePage(pagesOf(row.memory));
            break;
        case Action::NextPage:
            nextPage(pagesOf(row.memory));
            break;
        case Action::Finish:
            // No reply to the finish frame is awaited; the ticks send it once more and end.
            send(finishFrame());
            Timed = true;
            line_.startStepTimer();
            line_.stopReplyTimer();
            break;
        case Action::Programmed:
            stop(DownloadEnd::Finished);
            line_.detachReceiver();
            view_.showProgress(100.0, 100);
            view_.showStatus(versionText(FirmwareVersion));
            view_.enableClose(true);
            view_.finished();
            break;
        case Action::EntryStart:
            send(row.raw);
            Timed = true;
            line_.startStepTimer();
            break;
        case Action::Raw:
            send(row.raw);
            break;
        case Action::EntryFinish:
            send(finishFrame());
            break;
        case Action::Resume:
            State = ResumeState;
            Timed = false;
            line_.stopStepTimer();
            Step();
            break;
    }
}

// --- The page routine, for either memory -----------------------------------------------------

void DownloadMachine::startPage(const MemoryPages& m) {
    view_.showStatus(m.layout.status);
    view_.enableClose(false);
    showProgress(m.page, m.pages);
    Timed = false;
    line_.stopStepTimer();
    line_.restartReplyTimer();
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
    view_.showStatus(m.layout.status);
    showProgress(m.page, m.pages);
    const int base = pageBase(m.page, m.pages, m.pageSize, static_cast<int>(m.image.size()));
    send(m.layout.writeFrame(static_cast<std::uint16_t>(base)));
}

void DownloadMachine::nextPage(const MemoryPages& m) {
    ++m.page;
    restartsInRow_ = 0;
    State = m.page < m.pages ? m.layout.pageStart : m.layout.afterLastPage;
    Step();
}

// --- Events ----------------------------------------------------------------------------------

void DownloadMachine::tick() {
    if (!listening() || !Timed) {
        return;
    }
    Step();
    // A command the port could not send does not count as done; an end stays where it is.
    if (Timed && listening()) {
        State = rowOf(State).next;
    }
}

void DownloadMachine::replyTimeout() {
    if (!awaitingReply() || !mayRestart()) {
        return;
    }
    restartPage();
    line_.restartReplyTimer();
    countRetries(1.0);
}

void DownloadMachine::received(ByteView bytes) {
    for (std::uint8_t byte : bytes) {
        if (!listening()) {
            return;  // ended (or the port found gone) by an earlier line of this chunk
        }
        if (decoder_.feed(byte)) {
            replyLine(decoder_.line(), decoder_.length());
        }
    }
}

void DownloadMachine::replyLine(const Bytes& line, std::uint64_t length) {
    if (!listening()) {
        return;
    }
    view_.replyLine(line, length);
    if (!awaitingReply()) {
        return;  // nothing is awaited: entry sequence, finish frame
    }
    line_.restartReplyTimer();
    const int first = line.empty() ? -1 : line.front();
    if (first == kAck) {
        State = rowOf(State).next;
        Step();
    } else if (first == kRefuse) {
        if (!mayRestart()) {
            return;
        }
        restartPage();
        countRetries(0.5);
    } else {
        // Reported without blocking; the reply timer restarts the page if nothing good follows.
        view_.reportUnexpected(unexpectedResponse(line, length));
    }
}

void DownloadMachine::portLost(const std::string& status) {
    if (!running_) {
        return;
    }
    if (allSent()) {
        complete();  // nothing was left to send
        return;
    }
    stop(DownloadEnd::PortLost);
    line_.detachReceiver();
    view_.showStatus(status);
    view_.enableClose(true);
}

void DownloadMachine::complete() {
    if (allSent()) {
        Step();
    }
}

void DownloadMachine::abandon() {
    if (running_) {
        stop(DownloadEnd::Abandoned);
    }
}

// --- Queries and helpers ---------------------------------------------------------------------

PageInProgress DownloadMachine::pageInProgress() const {
    // The entry sequence leads to the first page of the memory it resumes with.
    const Memory memory = rowOf(State >= S::EntryS0 ? ResumeState : State).memory;
    if (memory == Memory::Flash) {
        return {memory, FlashPage, FlashPages};
    }
    return {memory, EepromPage, EepromPages};
}

bool DownloadMachine::allSent() const {
    return running_ && Timed && State == S::Programmed;
}

bool DownloadMachine::awaitingReply() const {
    return listening() && !Timed && rowOf(State).awaitsReply;
}

void DownloadMachine::restartPage() {
    State = layoutOf(rowOf(State).memory).pageStart;
    Step();
}

void DownloadMachine::countRetries(double retries) {
    Retries += retries;
    view_.showRetries(Retries);
}

bool DownloadMachine::mayRestart() {
    if (maxRestarts_ > 0 && restartsInRow_ >= maxRestarts_) {
        stop(DownloadEnd::GaveUp);
        view_.gaveUp();
        return false;
    }
    ++restartsInRow_;
    return true;
}

void DownloadMachine::stop(DownloadEnd end) {
    running_ = false;
    end_ = end;
    line_.stopStepTimer();
    line_.stopReplyTimer();
}

void DownloadMachine::showProgress(int page, int pages) {
    const double percent = pages > 0 ? page * 100.0 / pages : 0.0;
    view_.showProgress(percent, static_cast<int>(std::floor(percent + 0.5)));
}

void DownloadMachine::send(ByteView bytes) {
    view_.writing(bytes);
    if (!line_.writeBytes(bytes)) {
        lineDown_ = true;
    }
}

// --- Version text ----------------------------------------------------------------------------

std::string versionNumber(std::uint16_t firmwareVersion) {
    const unsigned n = firmwareVersion;
    if (n < 100) {
        return std::to_string(n / 10) + "." + std::to_string(n % 10);
    }
    // Two significant digits, halves rounded up; from 100 on that leaves no tenths.
    unsigned divisor = 1;
    while (n / divisor >= 100) {
        divisor *= 10;
    }
    const unsigned rounded = (n + divisor / 2) / divisor * divisor;
    return std::to_string(rounded / 10) + ".0";
}

std::string versionText(std::uint16_t firmwareVersion) {
    return "Version " + versionNumber(firmwareVersion) + " Programmed";
}

}  // namespace qx
