#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "link/Bytes.h"

namespace qx {

// How a unit's download ended: the one word both programs and the record use. None while it
// runs and before it begins (in a run's record: no unit answered).
enum class DownloadEnd {
    None,
    Programmed,   // every page acknowledged and both finish frames out
    GaveUp,       // one page refused or unanswered past the limit of restarts in a row
    Lost,         // the port went away before the second finish frame, or it never left
    Interrupted,  // the dialog closed, or the run stopped it
};

enum class Memory { Flash, Eeprom };

// The page being sent (or about to be): page counts from 0, of pages.
struct PageInProgress {
    Memory memory;
    int page;
    int pages;
};

enum class RestartCause { Refusal, Timeout };

// Page restarts of a whole download, whatever their cause, and those a refusal or a reply
// time-out caused. retries weighs the same restarts for the dialog's hidden field: a time-out
// a full retry, a refusal half of one.
struct DownloadCounts {
    int restarts = 0;
    int refusals = 0;
    int timeouts = 0;
    double retries = 0.0;
};

// What a download tells its view, in the order it happens.
namespace event {
struct Waiting {};  // prepared for a new download: nothing sent yet
struct StateEntered {
    int state;  // the number the dialog's hidden field shows
};
struct PageStarted {
    PageInProgress at;
};
struct PageWriting {
    PageInProgress at;
};
struct Restarted {
    RestartCause cause;
    int inRow;  // restarts in a row of this page
    DownloadCounts counts;
};
// A reply line that is neither an acknowledge nor a refusal: its first bytes, its whole length.
struct Unexpected {
    Bytes line;
    std::uint64_t length;
};
// For tracing: every frame or raw command just before it is written, and every reply line
// before it is acted on.
struct Writing {
    ByteView bytes;
};
struct Replied {
    const Bytes& line;
    std::uint64_t length;
};
// The download ended. Delivered once the event that ended it has been handled, never from
// inside the machine's step.
struct Ended {
    DownloadEnd end;
    std::uint16_t version;  // of the images sent
    DownloadCounts counts;
    PageInProgress at;                        // where it ended
    std::optional<RestartCause> lastRestart;  // why the page was last restarted
    std::string lost;                         // Lost: what the port said
};
}  // namespace event

using DownloadEvent =
    std::variant<event::Waiting, event::StateEntered, event::PageStarted, event::PageWriting,
                 event::Restarted, event::Unexpected, event::Writing, event::Replied, event::Ended>;

// Shows what a download does. The dialog and the command line implement it.
class DownloadView {
  public:
    virtual ~DownloadView() = default;
    // Must not block or re-enter the machine.
    virtual void on(const DownloadEvent& event) = 0;
};

// The status words an event sets, the same in both programs; none for an event that leaves the
// status as it is. Restarts are said from kRetryingSaidAfter in a row on.
constexpr int kRetryingSaidAfter = 3;
std::optional<std::string> statusOf(const DownloadEvent& event);
// "Programming Flash" or "Programming EEPROM": what a page of that memory says.
std::string pageStatus(Memory memory);

// A page's progress: percent as computed, bar the whole number shown (rounded half up).
struct Progress {
    double percent;
    int bar;
};
Progress progressOf(const PageInProgress& at);

// "Lost the connection to PORT: what": the one phrasing of a lost port, in both programs.
std::string lostConnectionText(const std::string& port, const std::string& what);

// "Version " + v + " Programmed", v the version word / 10 to two significant digits, one
// decimal: 30 gives 3.0, 35 gives 3.5, 123 gives 12.0.
std::string versionText(std::uint16_t firmwareVersion);
std::string versionNumber(std::uint16_t firmwareVersion);

}  // namespace qx
