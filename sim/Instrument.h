#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "link/Bytes.h"
#include "link/Frames.h"
#include "link/Geometry.h"

namespace qx::sim {

// How often the simulated instrument misbehaves, per reply it would give. Seeded, so a run
// can be repeated exactly.
struct Faults {
    double refuse = 0.0;       // answer "N" instead of "A"
    double silence = 0.0;      // answer nothing
    double unexpected = 0.0;   // answer a line that is neither A nor N
    double escapedTail = 0.0;  // "A" followed by escaped bytes ("A!\xF2!\xDE\r")
    double split = 0.0;        // deliver the reply in two chunks
    std::uint32_t seed = 1;
};

// A model of the instrument: its probe answer, its boot loader and its memories. Pure C++:
// bytes from the PC go in, reply chunks come out. It records every protocol violation it sees.
class Instrument {
  public:
    explicit Instrument(Faults faults = {});

    // Bytes from the PC, in order, in any chunking. Returns the reply chunks to send back, in
    // order (a split reply is two chunks).
    std::vector<Bytes> receive(ByteView bytes);

    bool inBootLoader() const { return inBootLoader_; }
    const std::array<std::uint8_t, kFlashSize>& flash() const { return flash_; }
    const std::array<std::uint8_t, kEepromSize>& eeprom() const { return eeprom_; }
    // Every violation seen, in words ("flash-write outside memory at 7168", ...).
    const std::vector<std::string>& violations() const { return violations_; }

    int finishFrames() const { return finishFrames_; }  // finish frames in the boot loader
    int flashPagesWritten() const { return flashPagesWritten_; }
    int eepromPagesWritten() const { return eepromPagesWritten_; }
    int framesReceived() const { return framesReceived_; }
    // Frames refused ("N"), and frames given no answer or one that is neither A nor N.
    int refusals() const { return refusals_; }
    int unanswered() const { return unanswered_; }
    // True once a finish frame arrived after the last page written (the entry sequence's finish
    // frames, sent before any page, do not count).
    bool downloadEnded() const {
        return finishFramesSinceWrite_ > 0 && (flashPagesWritten_ + eepromPagesWritten_) > 0;
    }

    // Start in the boot loader (as after the user's reset and the 'Z').
    void enterBootLoader() { inBootLoader_ = true; }

  private:
    enum class Fault { None, Refuse, Silence, Unexpected, EscapedTail };

    void frame(std::vector<Bytes>& out);
    // The command of the frame in pending_; none for a malformed one (recorded).
    std::optional<Command> frameCommand();
    void carryOut(Command code);  // what an acknowledged frame does
    void loadBlock();
    void writePage(const char* command, unsigned address, std::span<std::uint8_t> memory,
                   unsigned pageSize, unsigned blockMask, int& pagesWritten);
    void rawCommand();
    void reply(std::vector<Bytes>& out, Fault fault);
    Fault drawFault();
    void violation(std::string what);
    void forgetPage();

    Faults faults_;
    std::mt19937 rng_;
    bool inBootLoader_ = false;
    std::array<std::uint8_t, kFlashSize> flash_{};
    std::array<std::uint8_t, kEepromSize> eeprom_{};
    std::vector<std::string> violations_;
    int finishFrames_ = 0;
    int flashPagesWritten_ = 0;
    int eepromPagesWritten_ = 0;
    int framesReceived_ = 0;
    int refusals_ = 0;
    int unanswered_ = 0;
    int finishFramesSinceWrite_ = 0;

    // Parser: the bytes of the frame or raw command being received.
    enum class Expect { Command, Frame, Raw };
    Expect expect_ = Expect::Command;
    Bytes pending_;

    // The page being assembled since the last page-start.
    std::array<std::uint8_t, kFlashPageSize> page_{};  // the larger page
    unsigned blockMask_ = 0;                           // bit n: block at offset 16 n loaded
    bool pageStarted_ = false;
};

}  // namespace qx::sim
