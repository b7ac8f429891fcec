#include "download/DownloadMachine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "link/Frames.h"
#include "link/ReplyText.h"

namespace qx {

namespace {

const char* const kProgrammingFlash = "Programming Flash";
const char* const kProgrammingEeprom = "Programming EEPROM";

// States in which a page is in progress: only there do replies and time-outs mean anything.
bool inTransfer(std::uint8_t state) {
    return state <= 6 || (state >= 20 && state <= 24);
}

// Where a refused or timed-out page starts again.
std::uint8_t restartStateOf(std::uint8_t state) {
    return state <= 6 ? 0 : 20;
}

// Copies an image into a fixed memory array; bytes the image does not cover stay 0xFF.
template <std::size_t N>
int copyImage(const HexImage& image, std::array<std::uint8_t, N>& memory, int pageSize) {
    memory.fill(0xFF);
    const std::size_t n = std::min(image.bytes.size(), N);
    std::copy_n(image.bytes.begin(), n, memory.begin());
    const int used = std::clamp(image.used, 0, static_cast<int>(N));
    return (used + pageSize - 1) / pageSize;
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

DownloadMachine::DownloadMachine(DownloadHost& host) : host_(host) {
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
    FirmwareVersion = static_cast<std::uint16_t>(EepromImage[0] | (EepromImage[1] << 8));
}

// --- Preparation -----------------------------------------------------------------------------

void DownloadMachine::reset() {
    active_ = false;
    succeeded_ = false;
    restartsInRow_ = 0;
    host_.showStatus("Waiting for Device");
    decoder_.reset();
    FlashPage = 0;
    FlashPageSize = kFlashPageSize;
    EepromPage = 0;
    EepromPageSize = kEepromPageSize;
    host_.showProgress(0.0, 0);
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
    ResumeState = withFlash ? 0 : 20;
    State = sendBoot ? 100 : ResumeState;
    Timed = true;
    Retries = 0.0;
    host_.showRetries(Retries);
    restartsInRow_ = 0;
    succeeded_ = false;
    active_ = true;
    host_.startStepTimer();
}

// --- The states ------------------------------------------------------------------------------

void DownloadMachine::Step() {
    host_.showState(State);
    switch (State) {
        case 0:
            startPage(kProgrammingFlash, FlashPage, FlashPages);
            break;
        case 1:
        case 2:
        case 3:
        case 4:
            sendBlock(FlashImage, FlashPage, FlashPages, FlashPageSize, (State - 1) * kBlockSize);
            break;
        case 5: {
            host_.showStatus(kProgrammingFlash);
            showProgress(FlashPage, FlashPages);
            const int base = pageBase(FlashPage, FlashPages, FlashPageSize, kFlashSize);
            send(flashWriteFrame(static_cast<std::uint16_t>(base)));
            break;
        }
        case 6:
            ++FlashPage;
            restartsInRow_ = 0;
            State = FlashPage < FlashPages ? 0 : 20;
            Step();
            break;
        case 20:
            startPage(kProgrammingEeprom, EepromPage, EepromPages);
            break;
        case 21:
        case 22:
            sendBlock(EepromImage, EepromPage, EepromPages, EepromPageSize,
                      (State - 21) * kBlockSize);
            break;
        case 23: {
            host_.showStatus(kProgrammingEeprom);
            showProgress(EepromPage, EepromPages);
            const int base = pageBase(EepromPage, EepromPages, EepromPageSize, kEepromSize);
            send(eepromWriteFrame(static_cast<std::uint16_t>(base)));
            break;
        }
        case 24:
            ++EepromPage;
            restartsInRow_ = 0;
            State = EepromPage < EepromPages ? 20 : 25;
            Step();
            break;
        case 25:
            // No reply to the finish frame is awaited; the ticks send it once more and end.
            send(finishFrame());
            Timed = true;
            host_.startStepTimer();
            host_.stopReplyTimer();
            break;
        case 26:
            active_ = false;
            succeeded_ = true;
            host_.detachReceiver();
            host_.stopStepTimer();
            host_.showProgress(100.0, 100);
            host_.showStatus(versionText(FirmwareVersion));
            host_.enableClose(true);
            host_.finished();
            break;
        case 100:
            send(raw::kS0);
            Timed = true;
            host_.startStepTimer();
            break;
        case 101:
            send(raw::kE0);
            break;
        case 102:
        case 103:
        case 104:
            send(finishFrame());
            break;
        case 105:
            send(raw::kE1);
            break;
        case 106:
            send(raw::kS127);
            break;
        case 107:
            State = ResumeState;
            Timed = false;
            host_.stopStepTimer();
            Step();
            break;
        default:
            break;
    }
}

// --- Events ----------------------------------------------------------------------------------

void DownloadMachine::Timer1Timer() {
    if (!active_) {
        return;
    }
    if (Timed) {
        Step();
    }
    if (Timed) {
        ++State;
    }
}

void DownloadMachine::Timer2Timer() {
    // During the entry sequence and after the finish frame a time-out means nothing.
    if (!active_ || Timed || !inTransfer(State) || !mayRestart()) {
        return;
    }
    State = restartStateOf(State);
    Step();
    host_.restartReplyTimer();
    Retries += 1.0;
    host_.showRetries(Retries);
}

void DownloadMachine::received(ByteView bytes) {
    for (std::uint8_t byte : bytes) {
        if (!active_) {
            return;  // ended by an earlier line of this same chunk
        }
        if (decoder_.feed(byte)) {
            replyLine(decoder_.line(), decoder_.length());
        }
    }
}

void DownloadMachine::replyLine(const Bytes& line, std::uint64_t length) {
    if (!active_) {
        return;
    }
    host_.replyLine(line, length);
    if (Timed || !inTransfer(State)) {
        return;  // nothing is awaited: entry sequence, finish frame
    }
    host_.restartReplyTimer();
    const int first = line.empty() ? -1 : line.front();
    if (first == kAck) {
        ++State;
        Step();
    } else if (first == kRefuse) {
        if (!mayRestart()) {
            return;
        }
        State = restartStateOf(State);
        Step();
        Retries += 0.5;
        host_.showRetries(Retries);
    } else {
        // Reported without blocking; the reply timer restarts the page if nothing good follows.
        host_.reportUnexpected(unexpectedResponse(line, length));
    }
}

void DownloadMachine::portLost(const std::string& status) {
    if (!active_) {
        return;
    }
    active_ = false;
    host_.stopStepTimer();
    host_.stopReplyTimer();
    host_.detachReceiver();
    host_.showStatus(status);
    host_.enableClose(true);
}

void DownloadMachine::abandon() {
    if (!active_) {
        return;
    }
    active_ = false;
    host_.stopStepTimer();
    host_.stopReplyTimer();
}

// --- Helpers ---------------------------------------------------------------------------------

bool DownloadMachine::mayRestart() {
    if (maxRestarts_ > 0 && restartsInRow_ >= maxRestarts_) {
        active_ = false;
        host_.stopStepTimer();
        host_.stopReplyTimer();
        host_.gaveUp();
        return false;
    }
    ++restartsInRow_;
    return true;
}

void DownloadMachine::showProgress(int page, int pages) {
    const double percent = pages > 0 ? page * 100.0 / pages : 0.0;
    host_.showProgress(percent, static_cast<int>(std::floor(percent + 0.5)));
}

void DownloadMachine::startPage(const char* status, int page, int pages) {
    host_.showStatus(status);
    host_.enableClose(false);
    showProgress(page, pages);
    Timed = false;
    host_.stopStepTimer();
    host_.restartReplyTimer();
    send(pageStartFrame());
}

void DownloadMachine::send(ByteView bytes) {
    host_.writeBytes(bytes);
}

template <std::size_t N>
void DownloadMachine::sendBlock(const std::array<std::uint8_t, N>& image, int page, int pages,
                                int pageSize, std::size_t offset) {
    const int base = pageBase(page, pages, pageSize, static_cast<int>(N));
    if (offset + kBlockSize > static_cast<std::size_t>(pageSize)) {
        throw std::logic_error("block offset " + std::to_string(offset) + " lies outside the page");
    }
    const auto block = std::span<const std::uint8_t, kBlockSize>(
        image.data() + static_cast<std::size_t>(base) + offset, kBlockSize);
    send(blockLoadFrame(static_cast<std::uint8_t>(offset), block));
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
