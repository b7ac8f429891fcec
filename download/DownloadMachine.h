#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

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
    // One write per frame or raw command; may throw. False when the port is gone and the bytes
    // did not go out (the loss itself comes through portLost()).
    virtual bool writeBytes(ByteView bytes) = 0;
    virtual void startStepTimer() = 0;  // Timer1, 20 ms, repeating
    virtual void stopStepTimer() = 0;
    virtual void restartReplyTimer() = 0;  // Timer2: stop, then start a full 200 ms
    virtual void stopReplyTimer() = 0;
    virtual void detachReceiver() = 0;
};

// What a download shows, and how it ends. The dialog and the command line implement it.
class DownloadView {
  public:
    virtual ~DownloadView() = default;
    virtual void showStatus(const std::string& text) = 0;
    // percent as computed; bar is the whole number shown (rounded half up).
    virtual void showProgress(double percent, int bar) = 0;
    virtual void showState(int state) { (void)state; }
    virtual void showRetries(double retries) { (void)retries; }
    virtual void enableClose(bool enabled) { (void)enabled; }
    // "Unexpected Response " and the line, shortened and printable (link/ReplyText.h). Must not
    // block or re-enter.
    virtual void reportUnexpected(const std::string& message) = 0;
    // Every frame and raw command just before it is written, and every reply line before it is
    // acted on (its first bytes, its whole length): for tracing.
    virtual void writing(ByteView bytes) { (void)bytes; }
    virtual void replyLine(const Bytes& line, std::uint64_t length) {
        (void)line;
        (void)length;
    }
    // The download ended: finished() after every page was acknowledged and the finish frame
    // sent; gaveUp() when one page was restarted more than the allowed number of times.
    virtual void finished() {}
    virtual void gaveUp() {}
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

// How a download ended. None while it runs, and before the first begin().
enum class DownloadEnd {
    None,
    Finished,   // every page acknowledged and both finish frames written
    GaveUp,     // one page restarted more than the allowed number of times in a row
    PortLost,   // the port went away before the second finish frame, or it never left
    Abandoned,  // the dialog closed or the run was stopped
};

enum class Memory { Flash, Eeprom };

// The page being sent (or about to be): page counts from 0, of pages.
struct PageInProgress {
    Memory memory;
    int page;
    int pages;
};

// The download state machine. Events: tick() (of the 20 ms step timer, Timer1),
// replyTimeout() (the 200 ms reply timer, Timer2) and received() bytes from the port. Never sleeps,
// never reads a clock.
// Every transition is in one table, kRows in DownloadMachine.cpp, one row per state: what the
// state sends, how the next step is paced (replies, ticks, at once, or the end), what an
// acknowledge, a refusal, a time-out and a tick do there, where a restart goes and where a page
// step goes past the last page. The code around it only builds the frames, shows progress and
// status, counts restarts and shows the end; it names no state but those the table gives.
class DownloadMachine {
  public:
    DownloadMachine(DownloadLine& line, DownloadView& view);
    explicit DownloadMachine(DownloadHost& host) : DownloadMachine(host, host) {}

    // --- The images. The machine reads no file: a download sends a Firmware loaded beforehand
    // (begin(const Firmware&, bool) below), or images set directly (tests, fuzzing, benchmark),
    // whose pages are derived as the loader does, from `used`; bytes beyond `bytes` stay 0xFF.
    // Either sets FirmwareVersion from EEPROM bytes 0 and 1.
    void setImages(const HexImage& flash, const HexImage& eeprom);

    // --- Preparation, as StartLoading does it before the dialog shows:
    // reset() clears page indices, page sizes and the decoder, shows "Waiting for Device"
    // and zero progress. begin() applies the marker word, chooses the resume state (20 when
    // there is no flash file), the entry sequence (100) when sendBoot, sets Timed, clears
    // Retries and the restart counts, and starts the step timer. Throws std::invalid_argument,
    // sending nothing, when an image to send has no pages (or more than its memory holds).
    void reset();
    void begin(std::uint16_t markerWord, bool sendBoot, bool withFlash);
    // Takes the firmware's images (no flash pages when it has no flash image) and begins with
    // its marker word, the flash only when it has one.
    void begin(const Firmware& firmware, bool sendBoot);

    // --- Events. Replies and time-outs count only while a page is in progress (states 0-24,
    // not Timed): during the entry sequence and after the finish frame they change nothing.
    // An unexpected line is reported and decoding goes on with the bytes after it.
    void Step();
    void tick();                    // tick of the step timer
    void replyTimeout();            // expiry of the reply timer
    void received(ByteView bytes);  // decodes and handles every completed line
    // One completed line: its first bytes (at most the decoder keeps) and its whole length.
    void replyLine(const Bytes& line, std::uint64_t length);

    // The port is gone: stop at once, write nothing more. Shows `status`, enables Close. Once
    // the second finish frame has been written the download is complete, and a loss then ends
    // it as state 26 does (the instrument may restart the moment it has the finish frame).
    void portLost(const std::string& status);
    // The line kept the finish frames (the far end stopped taking bytes) until the driver gave
    // up on them: the instrument may not have one, so this ends as a loss before them
    // (PortLost), showing `status`, even with both written.
    void finishNotSent(const std::string& status);
    // The dialog closed: stop the timers and ignore any further event. After the end of a
    // download every event is ignored.
    void abandon();

    // Ends at once a download whose frames have all been written (both finish frames), as the
    // next tick would; does nothing otherwise. For the command line, once they have left the
    // driver.
    void complete();

    // Give up after this many restarts of one page in a row (0: never). Both programs' drivers
    // start from kMaxRestartsInRow.
    static constexpr int kMaxRestartsInRow = 25;
    void setMaxRestarts(int restarts) { maxRestarts_ = restarts; }

    // --- Where the download is.
    bool running() const { return running_; }  // from begin() until it ends
    DownloadEnd end() const { return end_; }
    // Both finish frames are written: only the end remains, on the next tick or complete().
    bool allSent() const;
    bool succeeded() const { return end_ == DownloadEnd::Finished; }
    // Page restarts of the whole download, whatever their cause, and those a refusal or a reply
    // time-out caused; cleared by begin(). Retries weighs the same restarts for the dialog.
    int restarts() const { return restarts_; }
    int refusals() const { return refusals_; }
    int timeouts() const { return timeouts_; }
    // Restarts in a row of the page in progress (none when a page begins): what the limit counts.
    int restartsInRow() const { return restartsInRow_; }
    // The page of the current state; during the entry sequence the first page to come, after
    // the last EEPROM page the EEPROM's page count.
    PageInProgress pageInProgress() const;

    // --- Members, named as the dialog names them.
    DownloadState State = DownloadState::FlashPageStart;
    DownloadState ResumeState = DownloadState::FlashPageStart;
    bool Timed = false;
    int FlashPage = 0;
    int EepromPage = 0;
    int FlashPageSize = kFlashPageSize;
    int EepromPageSize = kEepromPageSize;
    int FlashPages = 0;
    int EepromPages = 0;
    int FlashBytes = 0;
    int EepromBytes = 0;
    std::uint16_t MarkerWord = 0;
    std::uint16_t FirmwareVersion = 0;
    double Retries = 0.0;
    std::array<std::uint8_t, kFlashSize> FlashImage{};
    std::array<std::uint8_t, kEepromSize> EepromImage{};

  private:
    struct MemoryPages;  // one memory as its pages go out

    MemoryPages pagesOf(Memory memory);
    // The page routine, the same for both memories.
    void startPage(const MemoryPages& m);
    void sendBlock(const MemoryPages& m, int block);
    void writePage(const MemoryPages& m);
    void showProgrammed();
    void setFlashImage(const HexImage& flash);
    void setEepromImage(const HexImage& eeprom);

    bool listening() const { return running_ && !lineDown_; }
    void paceByTicks(bool ticks);  // the only place Timed is set
    template <typename Column>
    bool follow(Column column);  // an event's column of the table (DownloadMachine.cpp)
    enum class Cause { Refusal, Timeout };
    void countRestart(Cause cause);
    bool mayRestart();  // counts one restart of the page; false (and gives up) past the limit
    void stop(DownloadEnd end);
    void lineLost(const std::string& status);
    void showProgress(int page, int pages);
    void send(ByteView bytes);

    DownloadLine& line_;
    DownloadView& view_;
    ReplyDecoder decoder_;
    bool running_ = false;
    DownloadEnd end_ = DownloadEnd::None;
    bool lineDown_ = false;  // a write found the port gone; waits for portLost()
    int maxRestarts_ = 0;
    int restartsInRow_ = 0;
    int restarts_ = 0;
    int refusals_ = 0;
    int timeouts_ = 0;
};

// "Version " + v + " Programmed", v the version word / 10 to two significant digits, one
// decimal: 30 gives 3.0, 35 gives 3.5, 123 gives 12.0.
std::string versionText(std::uint16_t firmwareVersion);
std::string versionNumber(std::uint16_t firmwareVersion);

}  // namespace qx
