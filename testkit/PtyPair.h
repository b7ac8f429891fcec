#pragma once

#include <string>

namespace qx::testkit {

// Sets a terminal to raw: no character processing, 8-bit clean, the receiver on and the modem
// lines ignored. Throws std::system_error.
void makeRaw(int fd);

// Opens a terminal device as a client does (read and write, not as the controlling terminal,
// plus extraFlags such as O_NONBLOCK) and makes it raw. Throws std::system_error naming it.
int openRaw(const std::string& path, int extraFlags = 0);

// A pseudo-terminal pair standing in for a serial line: a client opens slavePath() as its
// serial port, the device is played on masterFd(). Both ends are raw; the master is
// non-blocking; neither descriptor is passed on to child programs.
//
// The slave stays open here too, for the pair's whole life: a pty master whose slave has no
// open descriptor reads EIO and polls as hung up, which would happen every time a client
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

    // The device goes away: the client sees the port hung up (as when an adapter is unplugged).
    void closeMaster();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace qx::testkit
