#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/HexImage.h"
#include "link/Bytes.h"
#include "link/ReplyDecoder.h"

namespace qx {

// What the machine acts through. The dialog and the command line implement it.
class DownloadHost {
  public:
    virtual ~DownloadHost() = default;
    virtual void writeBytes(ByteView bytes) = 0;  // one write per frame or raw command; may throw
    virtual void startStepTimer() = 0;            // Timer1, 20 ms, repeating
    virtual void stopStepTimer() = 0;
    virtual void restartReplyTimer() = 0;  // Timer2: stop, then start a full 200 ms
    virtual void stopReplyTimer() = 0;
    virtual void showStatus(const std::string& text) = 0;
    // percent as computed; bar is the whole number shown (rounded half up).
    virtual void showProgress(double percent, int bar) = 0;
    virtual void showState(int state) { (void)state; }
    virtual void showRetries(double retries) { (void)retries; }
    virtual void enableClose(bool enabled) = 0;
    virtual void detachReceiver() = 0;
    // "Unexpected Response " and the line, shortened and printable (link/ReplyText.h). Must not
    // block or re-enter.
    virtual void reportUnexpected(const std::string& message) = 0;
    // Every reply line, before it is acted on (for tracing): its first bytes, its whole length.
    virtual void replyLine(const Bytes& line, std::uint64_t length) {
        (void)line;
        (void)length;
    }
    // The download ended: finished() after every page was acknowledged and the finish frame
    // sent; gaveUp() when one page was restarted more than the allowed number of times.
    virtual void finished() {}
    virtual void gaveUp() {}
};

// The download state machine. Events: tick() of the 20 ms step timer, replyTimeout() of the
// 200 ms reply timer, and received() bytes from the port. Never sleeps, never reads a clock.
class DownloadMachine {
  public:
    explicit DownloadMachine(DownloadHost& host);

    // --- Loading (throw OpenError / HexError; nothing else changes on failure of a file).
    // LoadEepromHex and setEepromImage also set FirmwareVersion from EEPROM bytes 0 and 1.
    void LoadFlashHex(const std::string& file);
    void LoadEepromHex(const std::string& file);
    // Sets the images directly (tests, fuzzing, benchmark). Pages are derived as the loader does,
    // from `used`; bytes beyond `bytes` stay 0xFF.
    void setImages(const HexImage& flash, const HexImage& eeprom);
    void setEepromImage(const HexImage& eeprom);

    // --- Preparation, as StartLoading does it before the dialog shows:
    // reset() clears page indices, page sizes and the decoder, shows "Waiting for Device"
    // and zero progress. begin() applies the marker word, chooses the resume state (20 when
    // there is no flash file), the entry sequence (100) when sendBoot, sets Timed, clears
    // Retries and starts the step timer. Throws std::invalid_argument, sending nothing, when an
    // image to send has no pages (or more than its memory holds).
    void reset();
    void begin(std::uint16_t markerWord, bool sendBoot, bool withFlash);

    // --- Events. Replies and time-outs count only while a page is in progress (states 0-24,
    // not Timed): during the entry sequence and after the finish frame they change nothing.
    // An unexpected line is reported and decoding goes on with the bytes after it.
    void Step();
    void Timer1Timer();             // tick of the step timer
    void Timer2Timer();             // expiry of the reply timer
    void received(ByteView bytes);  // decodes and handles every completed line
    // One completed line: its first bytes (at most the decoder keeps) and its whole length.
    void replyLine(const Bytes& line, std::uint64_t length);

    // The port is gone: stop at once, write nothing more. Shows `status`, enables Close.
    void portLost(const std::string& status);
    // The dialog closed: stop the timers and ignore any further event. After the end of a
    // download (finished, gave up, port lost, abandoned) every event is ignored.
    void abandon();

    // Give up after this many restarts of one page in a row (0: never, as the dialog does).
    void setMaxRestarts(int restarts) { maxRestarts_ = restarts; }

    // --- Members, named as the dialog names them.
    std::uint8_t State = 0;
    std::uint8_t ResumeState = 0;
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

    bool running() const { return active_; }  // between begin() and finish, loss or abandon
    bool succeeded() const { return succeeded_; }
    int restartsInRow() const { return restartsInRow_; }

  private:
    bool mayRestart();  // counts one restart of the page; false (and gives up) past the limit
    void showProgress(int page, int pages);
    // States 0 and 20: the page-start that begins (or restarts) a page, paced by replies.
    void startPage(const char* status, int page, int pages);
    void send(ByteView bytes);
    template <std::size_t N>
    void sendBlock(const std::array<std::uint8_t, N>& image, int page, int pages, int pageSize,
                   std::size_t offset);

    DownloadHost& host_;
    ReplyDecoder decoder_;
    bool active_ = false;
    bool succeeded_ = false;
    int maxRestarts_ = 0;
    int restartsInRow_ = 0;
};

// "Version " + v + " Programmed", v the version word / 10 to two significant digits, one
// decimal: 30 gives 3.0, 35 gives 3.5, 123 gives 12.0.
std::string versionText(std::uint16_t firmwareVersion);
std::string versionNumber(std::uint16_t firmwareVersion);

}  // namespace qx
