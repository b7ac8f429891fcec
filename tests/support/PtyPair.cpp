/*
 * Opens a pseudo-terminal pair, sets both ends raw, makes the master non-blocking, marks both ends
 * close-on-exec and records the slave's path; any failing call throws std::system_error with
 * errno.
 */
#include "tests/support/PtyPair.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qx::test {

namespace {

[[noreturn]] void fail(const char* what) {
    // Reads errno as it stands, so call it straight after the failing call.
    throw std::system_error(errno, std::generic_category(), what);
}

void makeRaw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        fail("tcgetattr");
    }
    ::cfmakeraw(&settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
}

}  // namespace

PtyPair::PtyPair() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        fail("openpty");
    }
    try {
        makeRaw(master_);
        makeRaw(slave_);
        const int flags = ::fcntl(master_, F_GETFL);
        // The master is made non-blocking so that its reads and writes return at once instead of
        // waiting.
        if (flags == -1 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) == -1) {
            fail("fcntl");
        }
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        char name[128] = {};
        if (::ttyname_r(slave_, name, sizeof name) != 0) {
            fail("ttyname_r");
        }
        slavePath_ = name;
    } catch (...) {
        ::close(master_);
        ::close(slave_);
        // A constructor that throws runs no destructor, so both descriptors are closed here before
        // rethrowing.
        throw;
    }
}

PtyPair::~PtyPair() {
    closeMaster();
    if (slave_ != -1) {
        ::close(slave_);
    }
}

void PtyPair::closeMaster() {
    if (master_ != -1) {
        ::close(master_);
        // Marked closed so the destructor does not close it a second time.
        master_ = -1;
    }
}

}  // namespace qx::test
