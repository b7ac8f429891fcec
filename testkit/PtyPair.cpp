#include "testkit/PtyPair.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace qx::testkit {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Qt SerialPort locks a device with a file named after it, removed only after the device is
// closed. Another process that just closed /dev/pts/N may not have removed its lock yet when
// openpty hands us N again; a client's open would then fail as "busy".
bool lockedByQt(const std::string& slavePath) {
    static const char* const lockDirectories[] = {
        "/var/lock", "/etc/locks", "/var/spool/locks",  "/var/spool/uucp",
        "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};
    std::string name = slavePath.substr(std::string("/dev/").size());
    std::replace(name.begin(), name.end(), '/', '_');
    return std::any_of(std::begin(lockDirectories), std::end(lockDirectories), [&](const char* d) {
        return ::access((std::string(d) + "/LCK.." + name).c_str(), F_OK) == 0;
    });
}

}  // namespace

void makeRaw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        fail("cannot read the terminal's settings");
    }
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        fail("cannot set the terminal to raw mode");
    }
}

int openRaw(const std::string& path, int extraFlags) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | extraFlags);
    if (fd < 0) {
        fail("cannot open " + path);
    }
    try {
        makeRaw(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

PtyPair::PtyPair() {
    // Pairs set aside while we look for a number nobody's lock file names; closed at the end.
    std::vector<std::pair<int, int>> setAside;
    for (;;) {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            const int error = errno;
            for (auto [m, s] : setAside) {
                ::close(m);
                ::close(s);
            }
            throw std::system_error(error, std::generic_category(),
                                    "cannot create a pseudo-terminal");
        }
        char name[128] = {};
        if (::ttyname_r(slave_, name, sizeof name) != 0 || !lockedByQt(name) ||
            setAside.size() >= 16) {
            break;
        }
        setAside.emplace_back(master_, slave_);
    }
    for (auto [m, s] : setAside) {
        ::close(m);
        ::close(s);
    }
    try {
        makeRaw(master_);
        makeRaw(slave_);
        const int flags = ::fcntl(master_, F_GETFL);
        if (flags == -1 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) == -1) {
            fail("cannot make the pseudo-terminal non-blocking");
        }
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        char name[128] = {};
        if (::ttyname_r(slave_, name, sizeof name) != 0) {
            fail("cannot name the pseudo-terminal");
        }
        slavePath_ = name;
    } catch (...) {
        ::close(master_);
        ::close(slave_);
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
        master_ = -1;
    }
}

}  // namespace qx::testkit
