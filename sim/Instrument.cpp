/*
 * Simulates the instrument byte by byte. `receive` runs a three-state parser that answers the
 * probe byte, moves to the boot loader on the boot byte, and gathers frames and two-byte raw
 * commands in `pending_`. `frameCommand` checks each complete frame. A fault drawn from the seeded
 * generator then decides whether `carryOut` acts on the frame and what `reply` sends back.
 * Page-start, block-loads and the flash or EEPROM write share `page_` and `blockMask_`, which
 * `forgetPage` clears after each write or refusal. Anything off-protocol is recorded as a
 * violation string rather than thrown, and parsing goes on.
 */
#include "sim/Instrument.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace qx::sim {

namespace {

// Bit n of a page's block mask: the block at offset 16 n is loaded.
constexpr unsigned kFlashBlockMask = (1u << kFlashBlocks) - 1;    // blocks at 0, 16, 32, 48
// A write is accepted only when `blockMask_` equals its memory's mask exactly: an EEPROM write
// needs bits 0 and 1 and nothing above them.
constexpr unsigned kEepromBlockMask = (1u << kEepromBlocks) - 1;  // blocks at 0, 16

// Only the low eight bits are printed, so any value fits the buffer: 0x1A3 prints as 0xA3.
std::string hex(unsigned byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte & 0xFFu);
    return text;
}

// Copies the characters without the terminating zero, so "X?\r" becomes three bytes.
Bytes text(const char* s) {
    Bytes bytes;
    for (; *s != '\0'; ++s) {
        bytes.push_back(static_cast<std::uint8_t>(*s));
    }
    return bytes;
}

// Parameter bytes after the code, or -1 for a code the boot loader does not know.
int paramsOf(std::uint8_t code) {
    // Any byte may be cast to `Command`; a code outside the enum matches no case and falls through
    // to -1. BlockLoad's count is its offset byte plus one block of data.
    switch (static_cast<Command>(code)) {
        case Command::PageStart:
        case Command::Finish:
            return 0;
        case Command::BlockLoad:
            return 1 + static_cast<int>(kBlockSize);
        case Command::FlashWrite:
        case Command::EepromWrite:
            return 2;
    }
    return -1;
}

}  // namespace

// Both memories start erased (all 0xFF). The generator takes the faults' seed, so the same seed
// repeats the same fault schedule.
Instrument::Instrument(Faults faults) : faults_(faults), rng_(faults.seed) {
    flash_.fill(0xFF);
    eeprom_.fill(0xFF);
}

// The parser state outlives the call, so a frame cut across several chunks is completed by a later
// call. Replies are returned only for what completes within this call.
std::vector<Bytes> Instrument::receive(ByteView bytes) {
    std::vector<Bytes> out;
    for (std::uint8_t b : bytes) {
        switch (expect_) {
            case Expect::Frame:
                pending_.push_back(b);
                if (pending_.size() == kFrameSize) {
                    frame(out);
                    expect_ = Expect::Command;
                }
                break;
            case Expect::Raw:
                pending_.push_back(b);
                // A raw command is its letter plus one byte; the pair is only checked and changes
                // nothing else.
                if (pending_.size() == 2) {
                    rawCommand();
                    expect_ = Expect::Command;
                }
                break;
            case Expect::Command:
                // The probe is answered in either mode. In the application any other unrecognised
                // byte is dropped without a violation.
                if (b == kProbeByte) {
                    Bytes answer(kIdentification.begin(), kIdentification.end());
                    answer.push_back(kLineEnd);
                    out.push_back(std::move(answer));
                } else if (b == kBootByte) {
                    inBootLoader_ = true;  // stands in for the user's reset
                } else if (b == kFrameStart || b == raw::kS || b == raw::kE) {
                    if (!inBootLoader_) {
                        violation(std::string(b == kFrameStart ? "frame" : "raw command") +
                                  " before Z");
                    }
                    // `pending_` restarts with the start byte, so `frameCommand` finds the length
                    // at index 1 and the command letter and code at 2 and 3.
                    pending_.assign(1, b);
                    expect_ = b == kFrameStart ? Expect::Frame : Expect::Raw;
                } else if (inBootLoader_) {
                    violation("unexpected byte " + hex(b) + " between commands");
                }
                break;
        }
    }
    return out;
}

// Finish frames and malformed frames return before a fault is drawn, so they consume no random
// numbers and get no reply.
void Instrument::frame(std::vector<Bytes>& out) {
    if (!inBootLoader_) {
        return;  // the application does not understand frames; already recorded
    }
    ++framesReceived_;
    const std::optional<Command> code = frameCommand();
    if (!code) {
        return;
    }
    if (*code == Command::Finish) {
        // The boot loader answers nothing to the finish frame.
        ++finishFrames_;
        ++finishFramesSinceWrite_;
        return;
    }
    // Every fault still goes through `reply`, which sends the matching answer or, for Silence,
    // nothing.
    const Fault fault = drawFault();
    switch (fault) {
        case Fault::Silence:
        case Fault::Unexpected:
            // Treated as not received: the PC's restart from page-start sets things right.
            ++unanswered_;
            break;
        case Fault::Refuse:
            ++refusals_;
            // A refusal discards the page in progress, so a following block-load without a new
            // page-start is a violation.
            forgetPage();
            break;
        case Fault::None:
        // The escaped tail still decodes to an acknowledge, so the frame takes effect as with
        // None.
        case Fault::EscapedTail:
            carryOut(*code);
            break;
    }
    reply(out, fault);
}

// Example: for a flash write, `params` is 2, so every byte from `kFrameHeader` + 2 to the end of
// the frame must be zero. Non-zero padding is recorded, but the frame is still returned and
// carried out.
std::optional<Command> Instrument::frameCommand() {
    const Bytes& f = pending_;
    const int params = f[2] == kCommandLetter ? paramsOf(f[3]) : -1;
    if (f[1] != kPayloadLength || params < 0) {
        violation("malformed frame " + hex(f[1]) + " " + hex(f[2]) + " " + hex(f[3]));
        return std::nullopt;
    }
    if (std::any_of(f.begin() + static_cast<std::ptrdiff_t>(kFrameHeader) + params, f.end(),
                    [](std::uint8_t b) { return b != 0; })) {
        violation("non-zero padding in frame L" + std::string(1, static_cast<char>(f[3])));
    }
    return static_cast<Command>(f[3]);
}

void Instrument::carryOut(Command code) {
    // The two bytes after the header form a little-endian address: 0x00, 0x1C gives 7168. It is
    // read for every command but used only by the writes.
    const unsigned address = pending_[kFrameHeader] | (pending_[kFrameHeader + 1] << 8);
    switch (code) {
        case Command::PageStart:
            // Clears any half-assembled page before marking a new one started.
            forgetPage();
            pageStarted_ = true;
            break;
        case Command::BlockLoad:
            loadBlock();
            break;
        case Command::FlashWrite:
            writePage("flash-write", address, flash_, kFlashPageSize, kFlashBlockMask,
                      flashPagesWritten_);
            break;
        case Command::EepromWrite:
            writePage("EEPROM-write", address, eeprom_, kEepromPageSize, kEepromBlockMask,
                      eepromPagesWritten_);
            break;
        case Command::Finish:
            break;
    }
}

// A block-load: its 16 bytes into the page at the offset, once the page has been started.
void Instrument::loadBlock() {
    // Example: offset 32 sets bit 2 of `blockMask_`. Offset 40, or one at or beyond the larger
    // (flash) page, loads nothing. A block that fits flash but lies past the EEPROM page is caught
    // by `writePage`'s mask check instead.
    const unsigned offset = pending_[kFrameHeader];
    if (!pageStarted_) {
        violation("block-load at offset " + std::to_string(offset) + " without page-start");
    } else if (offset % kBlockSize != 0 || offset >= page_.size()) {
        violation("block-load at offset " + std::to_string(offset));
    } else {
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(kFrameHeader) + 1, kBlockSize,
                    page_.begin() + offset);
        blockMask_ |= 1u << (offset / kBlockSize);
    }
}

// A page write into one memory: the page assembled since the page-start, if it has exactly the
// memory's blocks and the address is a page inside it.
void Instrument::writePage(const char* command, unsigned address, std::span<std::uint8_t> memory,
                           unsigned pageSize, unsigned blockMask, int& pagesWritten) {
    // The checks run in order (alignment, bounds, block mask), and only the first failure is
    // recorded. A successful write resets `finishFramesSinceWrite_`, so `downloadEnded` needs a
    // finish frame after the latest page. `forgetPage` runs on success and failure alike, so each
    // write needs its own page-start.
    const std::string at = std::to_string(address);
    if (address % pageSize != 0) {
        violation(std::string(command) + " misaligned at " + at);
    } else if (address + pageSize > memory.size()) {
        violation(std::string(command) + " outside memory at " + at);
    } else if (blockMask_ != blockMask) {
        violation(std::string(command) + " at " + at +
                  (blockMask_ & ~blockMask ? " with a block beyond its page"
                                           : " without all its blocks"));
    } else {
        std::copy_n(page_.begin(), pageSize, memory.begin() + address);
        ++pagesWritten;
        finishFramesSinceWrite_ = 0;
    }
    forgetPage();
}

// Outside the boot loader the pair was already recorded by `receive` and is dropped here. Inside
// it, only an unknown pair is recorded.
void Instrument::rawCommand() {
    if (!inBootLoader_) {
        return;
    }
    const raw::Command command{pending_[0], pending_[1]};
    if (std::find(raw::kAll.begin(), raw::kAll.end(), command) == raw::kAll.end()) {
        violation("unknown raw command " + hex(command[0]) + " " + hex(command[1]));
    }
}

void Instrument::reply(std::vector<Bytes>& out, Fault fault) {
    Bytes line;
    switch (fault) {
        case Fault::None:
            line = {kAck, kLineEnd};
            break;
        case Fault::Refuse:
            line = {kRefuse, kLineEnd};
            break;
        case Fault::Silence:
            return;
        case Fault::Unexpected: {
            // One of three lines is chosen uniformly.
            static const char* const kLines[] = {"X?\r", "\r", "Q\r"};
            line = text(kLines[std::uniform_int_distribution<int>(0, 2)(rng_)]);
            break;
        }
        case Fault::EscapedTail:
            // Decodes to A, CR, '!': still an acknowledge.
            line = {0x41, kEscape, 0xF2, kEscape, 0xDE, kLineEnd};
            break;
    }
    // The split draw happens only when split is above zero, so a zero split leaves the fault
    // schedule unchanged. The cut lies from 1 to size − 1, so neither chunk is empty: A, CR
    // becomes A then CR.
    if (faults_.split > 0.0 && line.size() >= 2 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < faults_.split) {
        const auto cut = std::uniform_int_distribution<std::size_t>(1, line.size() - 1)(rng_);
        out.emplace_back(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(cut));
        out.emplace_back(line.begin() + static_cast<std::ptrdiff_t>(cut), line.end());
    } else {
        out.push_back(std::move(line));
    }
}

Instrument::Fault Instrument::drawFault() {
    const double total =
        faults_.refuse + faults_.silence + faults_.unexpected + faults_.escapedTail;
    if (total <= 0.0) {
        return Fault::None;
    }
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    if ((u -= faults_.refuse) < 0.0) {
        return Fault::Refuse;
    }
    if ((u -= faults_.silence) < 0.0) {
        return Fault::Silence;
    }
    if ((u -= faults_.unexpected) < 0.0) {
        return Fault::Unexpected;
    }
    if ((u -= faults_.escapedTail) < 0.0) {
        return Fault::EscapedTail;
    }
    return Fault::None;
}

void Instrument::violation(std::string what) {
    violations_.push_back(std::move(what));
}

// Puts the page back to 0xFF with no blocks and no page started, so the next block-load needs a
// fresh page-start.
void Instrument::forgetPage() {
    page_.fill(0xFF);
    blockMask_ = 0;
    pageStarted_ = false;
}

}  // namespace qx::sim
