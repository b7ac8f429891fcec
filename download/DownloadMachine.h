#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "download/DownloadEvents.h"
#include "download/Firmware.h"
#include "download/HexImage.h"
#include "link/Bytes.h"
#include "link/Geometry.h"
#include "link/ReplyDecoder.h"

namespace qx {

// The line a download runs on: the port to write to and the two timers. The Qt side's download
// driver implements it.
class DownloadLine {
  public:
    virtual ~DownloadLine() = default;
    // One write per frame or raw command. False when the port is gone and the bytes did not go
    // out: the one way a write fails (the loss itself comes through portLost()).
    virtual bool writeBytes(ByteView bytes) = 0;
    virtual void startStepTimer() = 0;  // Timer1, 20 ms, repeating
    virtual void stopStepTimer() = 0;
    virtual void restartReplyTimer() = 0;  // Timer2: stop, then start a full 200 ms
    virtual void stopReplyTimer() = 0;
    virtual void detachReceiver() = 0;
};

// Line and view in one object (the machine's tests, the fuzzer).
class DownloadHost : public DownloadLine, public DownloadView {};

// The states of a download, numbered as Edit1 shows them. A flash page runs through 0 to 6,
// an EEPROM page through 20 to 24; 25 and 26 end the download; 100 to 107 are the entry
// sequence that starts the boot loader. No other number is ever a state.
enum class DownloadState : std::uint8_t {
    FlashPageStart = 0,
    FlashBlock0 = 1,
    FlashBlock1 = 2,
    FlashBlock2 = 3,
    FlashBlock3 = 4,
    FlashWrite = 5,
    FlashNextPage = 6,
    EepromPageStart = 20,
    EepromBlock0 = 21,
    EepromBlock1 = 22,
    EepromWrite = 23,
    EepromNextPage = 24,
    Finish = 25,      // the finish frame; the next tick sends it once more
    Programmed = 26,  // both finish frames are out: the version is shown
    EntryS0 = 100,
    EntryE0 = 101,
    EntryFinish1 = 102,
    EntryFinish2 = 103,
    EntryFinish3 = 104,
    EntryE1 = 105,
    EntryS127 = 106,
    EntryResume = 107,  // hands over to the first page-start
};

// The download state machine. Events: tick() (of the 20 ms step timer, Timer1),
// replyTimeout() (the 200 ms reply timer, Timer2) and received() bytes from the port. Never sleeps,
// never reads a clock. It tells its view what happens as events (download/DownloadEvents.h).
// Every transition is in one table, kRows in DownloadMachine.cpp, one row per state: what the
// state sends, how the next step is paced (replies, ticks, at once, or the end), what an
// acknowledge, a refusal, a time-out and a tick do there, where a restart goes and where a page
// step goes past the last page. The code around it only builds the frames, tells the view, counts
// restarts and ends; it names no state but those the table gives.
class DownloadMachine {
  public:
    DownloadMachine(DownloadLine& line, DownloadView& view);
    explicit DownloadMachine(DownloadHost& host) : DownloadMachine(host, host) {}

    // --- The images. The machine reads no file: a download sends a Firmware loaded beforehand
    // (begin(const Firmware&, bool) below), or images set directly (tests, fuzzing, benchmark),
    // whose pages are derived as the loader does, from `used`; bytes beyond `bytes` stay 0xFF.
    // Either sets the firmware version from EEPROM bytes 0 and 1.
    void setImages(const HexImage& flash, const HexImage& eeprom);

    // --- Preparation, as StartLoading does it before the dialog shows:
    // reset() clears page indices, page sizes and the decoder, and tells Waiting. begin()
    // applies the marker word, chooses the resume state (20 when there is no flash file), the
    // entry sequence (100) when sendBoot, paces by ticks, clears the counts, and starts the
    // step timer. Throws std::invalid_argument, sending nothing, when an image to send has no
    // pages (or more than its memory holds).
    void reset();
    void begin(std::uint16_t markerWord, bool sendBoot, bool withFlash);
    // Takes the firmware's images (no flash pages when it has no flash image) and begins with
    // its marker word, the flash only when it has one.
    void begin(const Firmware& firmware, bool sendBoot);

    // --- Events. Replies and time-outs count only while a page is in progress (states 0-24,
    // not timed): during the entry sequence and after the finish frame they change nothing.
    // An unexpected line is told and decoding goes on with the bytes after it. The end an
    // event brings is told once the event has been handled.
    void tick();                    // tick of the step timer
    void replyTimeout();            // expiry of the reply timer
    void received(ByteView bytes);  // decodes and handles every completed line
    // One completed line: its first bytes (at most the decoder keeps) and its whole length.
    void replyLine(const Bytes& line, std::uint64_t length);

    // The port is gone: stop at once, write nothing more; the end is Lost, with the port's
    // words. Once the second finish frame has been written the download is complete, and a loss
    // then ends it as state 26 does (the instrument may restart the moment it has the finish
    // frame).
    void portLost(const std::string& what);
    // The line kept the finish frames (the far end stopped taking bytes) until the driver gave
    // up on them: the instrument may not have one, so this ends as a loss before them, even
    // with both written.
    void finishNotSent(const std::string& what);
    // The dialog closed or the run stopped it: stop the timers and ignore any further event
    // (Interrupted; the view is not told, its owner did it). After the end of a download every
    // event is ignored.
    void abandon();

    // Ends at once a download whose frames have all been written (both finish frames), as the
    // next tick would; does nothing otherwise. For the command line, once they have left the
    // driver.
    void endOnceWritten();

    // Give up after this many restarts of one page in a row (0: never). Both programs' drivers
    // start from kMaxRestartsInRow.
    static constexpr int kMaxRestartsInRow = 25;
    void setMaxRestarts(int restarts) { maxRestarts_ = restarts; }

    // --- Where the download is.
    bool running() const { return running_; }  // from begin() until it ends
    DownloadEnd end() const { return end_; }
    // Both finish frames are written: only the end remains, on the next tick or endOnceWritten().
    bool finishWritten() const;
    const DownloadCounts& counts() const { return counts_; }
    // The page of the current state; during the entry sequence the first page to come, after
    // the last EEPROM page the EEPROM's page count.
    PageInProgress pageInProgress() const;

    // --- Members, named as the dialog names them, read only.
    DownloadState state() const { return State; }
    DownloadState resumeState() const { return ResumeState; }
    bool timed() const { return Timed; }
    int flashPage() const { return FlashPage; }
    int eepromPage() const { return EepromPage; }
    int flashPages() const { return FlashPages; }
    int eepromPages() const { return EepromPages; }
    std::uint16_t markerWord() const { return MarkerWord; }
    std::uint16_t firmwareVersion() const { return FirmwareVersion; }
    double retries() const { return counts_.retries; }
    const std::array<std::uint8_t, kFlashSize>& flashImage() const { return FlashImage; }
    const std::array<std::uint8_t, kEepromSize>& eepromImage() const { return EepromImage; }

  private:
    struct MemoryPages;  // one memory as its pages go out

    MemoryPages pagesOf(Memory memory);
    void Step();
    // The page routine, the same for both memories.
    void startPage(const MemoryPages& m);
    void sendBlock(const MemoryPages& m, int block);
    void writePage(const MemoryPages& m);
    void checkPages(bool withFlash) const;
    void start(bool sendBoot, bool withFlash);  // begin()'s common part, once the images are in
    void setFlashImage(const HexImage& flash);
    void setEepromImage(const HexImage& eeprom);

    bool listening() const { return running_ && !lineDown_; }
    void paceByTicks(bool ticks);  // the only place Timed is set
    template <typename Column>
    bool follow(Column column);  // an event's column of the table (DownloadMachine.cpp)
    void countRestart(RestartCause cause);
    bool mayRestart();  // counts one restart of the page; false (and gives up) past the limit
    void stop(DownloadEnd end, std::string lost = {});
    void send(ByteView bytes);
    // Runs one event; the outermost tells the end it brought, once it has been handled.
    template <typename Handle>
    void handle(Handle&& handleEvent);

    DownloadLine& line_;
    DownloadView& view_;
    ReplyDecoder decoder_;
    bool running_ = false;
    DownloadEnd end_ = DownloadEnd::None;
    bool lineDown_ = false;  // a write found the port gone; waits for portLost()
    int maxRestarts_ = 0;
    int restartsInRow_ = 0;
    DownloadCounts counts_;
    std::optional<RestartCause> lastRestart_;
    int depth_ = 0;                          // events under way (one calls another)
    std::optional<event::Ended> endToTell_;  // told when the outermost returns

    DownloadState State = DownloadState::FlashPageStart;
    DownloadState ResumeState = DownloadState::FlashPageStart;
    bool Timed = false;
    int FlashPage = 0;
    int EepromPage = 0;
    int FlashPageSize = kFlashPageSize;
    int EepromPageSize = kEepromPageSize;
    int FlashPages = 0;
    int EepromPages = 0;
    std::uint16_t MarkerWord = 0;
    std::uint16_t FirmwareVersion = 0;
    std::array<std::uint8_t, kFlashSize> FlashImage{};
    std::array<std::uint8_t, kEepromSize> EepromImage{};
};

// The first byte of page `page` of `pages` in an image of `imageSize` bytes, or throws
// std::logic_error: no byte outside the image and no page beyond the page count is ever sent,
// whatever the replies did.
int pageBase(int page, int pages, int pageSize, int imageSize);

}  // namespace qx
