#pragma once

#include <ctime>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/Bytes.h"
#include "sim/Instrument.h"
#include "sim/QxsimOptions.h"
#include "testkit/PtyPair.h"

namespace qx::sim {

// The instrument model served on a new pseudo-terminal, as qxsim's options ask: bytes read
// from the terminal go to the model, its replies are written back, under --paced each at the
// time the real line and device would take. Writes the memories when a download has ended,
// when the line closes and when stopFd (the signal pipe) turns readable.
class Server {
  public:
    Server(const QxsimOptions& options, int stopFd);
    ~Server();

    // Opens the terminal and returns the path of its device.
    std::string open();
    // Serves until the end asked for; returns the exit status.
    int run();

  private:
    using Clock = std::chrono::steady_clock;

    struct Scheduled {
        Clock::time_point at;
        Bytes bytes;
        Clock::time_point readAt{};  // received bytes: when they were read from the terminal
    };

    // One line of the timing file.
    struct TimingEvent {
        bool frame;
        unsigned number;  // frame number, or the reply's first byte
        Clock::time_point first;
        Clock::time_point second{};
    };

    int master() const { return pty_ ? pty_->masterFd() : -1; }
    void readLine();
    void closeLine();
    void takeWhatArrived();
    void deliverReceived(Clock::time_point now);
    void sendDue(Clock::time_point now);
    bool downloadJustEnded(Clock::time_point now) const;
    std::optional<Clock::time_point> nextScheduled() const;
    bool spinUntilDue() const;
    timespec pollTimeout() const;
    void save();
    int finish() const;
    void writeTiming() const;
    Clock::duration wire(std::size_t bytes) const;

    QxsimOptions o_;
    int stopFd_;
    Instrument model_;
    std::unique_ptr<testkit::PtyPair> pty_;
    bool idle_ = false;
    long long receivedTotal_ = 0;
    int savedPages_ = 0;
    Clock::time_point lastReceived_ = Clock::now();
    Clock::time_point rxFree_ = Clock::now();
    Clock::time_point txFree_ = Clock::now();
    std::deque<Scheduled> rx_;
    std::deque<Scheduled> tx_;
    bool lineOpen_ = false;  // a reply line is partly written
    std::uint8_t lineFirst_ = 0;
    std::vector<TimingEvent> timing_;
};

}  // namespace qx::sim
