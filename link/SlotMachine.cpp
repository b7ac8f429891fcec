#include "link/SlotMachine.h"

#include "link/Frames.h"

namespace qx {

namespace {

// What a window does in a state: nothing (a unit waits or downloads, or the slot is between
// windows), a search for a new unit, or a question whether the last unit is still there.
enum class Window : std::uint8_t { Skip, Search, Presence };
// What the instrument's identification does while a probe is out: nothing, the boot byte (a new
// unit), or a sign that the last unit is still there.
enum class Answer : std::uint8_t { Ignore, Boot, Present };
// What the end of a window does: nothing, back to searching, or count the window as one the
// last unit was missing from (unless it answered).
enum class End : std::uint8_t { Keep, Rest, Count };

}  // namespace

// Every transition of a slot, one row per state. Its columns:
// - window: what windowStarted() does. Search and Presence both open the port and send the probe
//   byte, once, whatever happens later in the window. Presence writes only to the unit's own
//   device: a name that now opens another device (or one another slot holds) is a window
//   without the unit.
// - again: an open that failed at the window's start is tried once more at its middle, so that a
//   connector that flaps in step with the windows is not missed window after window. Still one
//   probe byte a window at most: the probe goes out only once an open succeeds.
// - answer: what "IWRX" does while the probe is out. Any other line ends the window's probe
//   (that device has had its say) and closes the port; so does a failed write.
// - end: what windowEnded() does. Rest goes back to searching (Idle before the first unit, Gone
//   after one); Count adds a window without the unit (and closes its port), and the unit has
//   gone after kGoneAfterWindows of them in a row. A unit that answered keeps its port open
//   between windows: the next open may be the same port again, if it still is the unit's.
// - starts, ends, lost: whether downloadStarted() (to Downloading), downloadEnded() (to
//   Programmed or Failed) and lost() (back to searching: the unit no longer waits) apply.
struct SlotMachine::Row {
    SlotState state;
    Window window;
    bool again;
    Answer answer;
    End end;
    bool starts;
    bool ends;
    bool lost;
};

namespace {

using S = SlotState;
using enum Window;
using enum Answer;
using enum End;

// clang-format off
constexpr SlotMachine::Row kRows[] = {
    // state          window    again  answer   end    starts ends   lost
    {S::Idle,         Search,   false, Ignore,  Keep,  false, false, false},
    {S::Probing,      Skip,     false, Boot,    Rest,  false, false, false},
    {S::Found,        Skip,     false, Ignore,  Keep,  true,  false, true},
    {S::Downloading,  Skip,     false, Ignore,  Keep,  false, true,  false},
    {S::Programmed,   Presence, true,  Present, Count, false, false, false},
    {S::Failed,       Presence, true,  Present, Count, false, false, false},
    {S::Gone,         Search,   false, Ignore,  Keep,  false, false, false},
};
// clang-format on

constexpr bool rowsInOrder() {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        if (static_cast<std::size_t>(kRows[i].state) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rowsInOrder(), "kRows is indexed by the state");

}  // namespace

SlotMachine::SlotMachine(SlotLine& line) : line_(line) {}

const SlotMachine::Row& SlotMachine::row() const {
    return kRows[static_cast<std::size_t>(state_)];
}

void SlotMachine::windowStarted() {
    if (inWindow_) {
        windowEnded();  // an owner that missed an end still gets one probe a window
    }
    inWindow_ = true;
    present_ = false;
    openFailed_ = false;
    switch (row().window) {
        case Skip:
            break;
        case Search:
            state_ = S::Probing;
            probe(false);
            break;
        case Presence:
            probe(true);
            break;
    }
}

// Opens the port and sends the probe byte, once a window. A search takes whatever device the
// name opens; a question for the last unit writes only to the unit's own device (a name that now
// opens another one is a window without the unit). Neither writes to another name of a device
// whose unit another slot has.
void SlotMachine::probe(bool forUnit) {
    const SlotOpen open = line_.openPort();
    portOpen_ = open.ok;
    if (!open.ok) {
        openFailed_ = true;  // nothing to wait for this window
        return;
    }
    if (!forUnit) {
        identity_ = open.identity;
    }
    if (open.heldElsewhere || open.identity != identity_) {
        close();
        return;
    }
    decoder_.reset();
    listening_ = line_.sendProbe();
    if (!listening_) {
        close();
    }
}

bool SlotMachine::wantsMiddle() const {
    return inWindow_ && openFailed_ && row().again;
}

void SlotMachine::windowMiddle() {
    if (wantsMiddle()) {
        openFailed_ = false;  // once a window
        probe(true);
        openFailed_ = false;
    }
}

void SlotMachine::received(ByteView bytes) {
    for (const std::uint8_t byte : bytes) {
        if (!listening_) {
            return;  // after the decision the line is no longer the probe's
        }
        if (!decoder_.feed(byte)) {
            continue;
        }
        if (decoder_.lineIs(kIdentification)) {
            answered();
        } else {
            otherLine();
        }
    }
}

void SlotMachine::answered() {
    listening_ = false;
    switch (row().answer) {
        case Ignore:
            break;
        case Boot:
            if (!line_.sendBoot()) {
                close();
                return;
            }
            state_ = S::Found;
            missing_ = 0;
            ++units_;
            line_.unitFound();
            break;
        case Present:
            present_ = true;  // its port stays open for the next window's question
            break;
    }
}

void SlotMachine::otherLine() {
    listening_ = false;
    close();
}

void SlotMachine::windowEnded() {
    if (!inWindow_) {
        return;
    }
    inWindow_ = false;
    listening_ = false;
    switch (row().end) {
        case Keep:
            break;
        case Rest:
            close();
            rest();
            break;
        case Count:
            if (!present_) {
                close();
            }
            missing_ = present_ ? 0 : missing_ + 1;
            if (missing_ >= kGoneAfterWindows) {
                state_ = S::Gone;
                line_.unitGone();
            }
            break;
    }
}

void SlotMachine::downloadStarted() {
    if (row().starts) {
        state_ = S::Downloading;
    }
}

void SlotMachine::downloadEnded(bool programmed) {
    if (!row().ends) {
        return;
    }
    close();
    state_ = programmed ? S::Programmed : S::Failed;
    missing_ = 0;
    inWindow_ = false;  // the window it ended in asked nothing: the next one asks
}

void SlotMachine::lost() {
    if (row().lost) {
        close();
        rest();
    }
}

void SlotMachine::release() {
    listening_ = false;
    inWindow_ = false;
    close();
    if (state_ == S::Probing || state_ == S::Found) {
        rest();
    }
}

void SlotMachine::close() {
    if (portOpen_) {
        portOpen_ = false;
        line_.closePort();
    }
}

void SlotMachine::rest() {
    state_ = units_ > 0 ? S::Gone : S::Idle;
}

}  // namespace qx
