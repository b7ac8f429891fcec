#pragma once

#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/Bytes.h"
#include "testkit/PtyPair.h"

class QSocketNotifier;

namespace qx::test {

// A device at the far end of a pty, run in-process on the Qt event loop: what our side writes
// is recorded in received() and handed to the responder; the chunks it returns are written
// back, one chunk per event-loop turn (so a reply in two chunks can arrive in two reads).
// Open path() with the SerialPort under test. Needs a QCoreApplication.
class FarEnd {
  public:
    // Given each batch of bytes read from the line, returns the reply chunks to send back.
    using Responder = std::function<std::vector<Bytes>(ByteView received)>;

    explicit FarEnd(Responder responder = {});  // without a responder: a silent port
    virtual ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    const std::string& path() const { return pty_.slavePath(); }
    const Bytes& received() const { return received_; }  // everything our side sent
    void clearReceived() { received_.clear(); }

    void send(ByteView bytes);  // bytes to our side, after any reply still queued
    // `count` copies of `byte` to our side, as fast as it reads them, after what is queued now
    // (a reply queued later cuts in). Never held in memory, so a flood can be of any size.
    void flood(std::uint8_t byte, std::uint64_t count);
    std::uint64_t floodLeft() const { return floodLeft_; }
    // The device stops reading and the line fills up (with filler from the pty's other side),
    // so that what our side writes next waits in our port; call it once the device has read
    // all so far. unstall() takes the filler back out (it is never received) and reads again.
    void stall();
    void unstall();
    // Reads the line now, without the event loop (so our side sends nothing meanwhile), until
    // received() holds `bytes` bytes: false when the line stays empty for a second first. Tells
    // whether bytes our side had written had left it, though not yet read here.
    bool receiveUntil(std::size_t bytes);
    void hangUp();  // the device goes away: closes the master end
    bool hungUp() const { return pty_.masterFd() == -1; }

    testkit::PtyPair& pty() { return pty_; }

  protected:
    void setResponder(Responder responder) { responder_ = std::move(responder); }

  private:
    void readLine();
    void sendNextChunk();
    void writeOut();

    testkit::PtyPair pty_;
    Responder responder_;
    Bytes received_;
    std::deque<Bytes> chunks_;  // replies not yet handed to the pty
    Bytes output_;              // handed over but not yet accepted by the pty
    std::uint8_t floodByte_ = 0;
    std::uint64_t floodLeft_ = 0;  // flood bytes not yet accepted by the pty
    std::size_t filler_ = 0;       // stall()'s bytes still in the line
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    QTimer chunkTimer_;
};

// Answers every probe byte 'N' with the given bytes; records everything else and stays silent.
class ScriptedDevice : public FarEnd {
  public:
    explicit ScriptedDevice(Bytes answerToProbe);
};

// A device path that does not exist, different on every call and in every process: Qt
// SerialPort takes a lock file named after the device before it opens it, so tests running
// side by side must not share one.
std::string missingDevicePath();

// The lock file Qt SerialPort holds for a device while it has it open; empty when there is none.
QString lockFileOf(const std::string& device);

// Whether /dev/ttyS0 is here, free (no lock file of another program) and keeps another speed
// when asked for 500000 baud, as a 16550 with a 115200 base does.
bool ttyS0RefusesTheSpeed();

}  // namespace qx::test
