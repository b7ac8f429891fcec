#pragma once

#include <string>

namespace qx::test {

// A pseudo-terminal pair standing in for a serial line: our side opens slavePath() with the
// real SerialPort, the test plays the device on masterFd(). Both ends are raw (no character
// processing, 8-bit clean); the master is non-blocking.
//
// The slave stays open here too, for the pair's whole life: a pty master whose slave has no
// open descriptor reads EIO and polls as hung up, which would happen every time our side
// closes the port between two probe passes.
class PtyPair {
  public:
    PtyPair();  // throws std::system_error
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int masterFd() const { return master_; }                     // -1 once closed
    int slaveFd() const { return slave_; }                       // our own descriptor, never read
    const std::string& slavePath() const { return slavePath_; }  // e.g. /dev/pts/3

    // The device goes away: our side sees the port hung up (as when an adapter is unplugged).
    void closeMaster();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// A device path that does not exist, different on every call and in every process: Qt
// SerialPort takes a lock file named after the device before it opens it, so tests running
// side by side must not share one.
std::string missingDevicePath();

}  // namespace qx::test
