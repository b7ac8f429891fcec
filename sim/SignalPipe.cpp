/*
 * Turns SIGINT and SIGTERM into a byte written to a process-wide pipe; the constructor makes the
 * pipe and installs the handler, and fd() hands out its read end to wait on.
 */
#include "sim/SignalPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace qx::sim {

namespace {

int selfPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
    const char byte = 1;
    // Only write() runs in the handler, and its result is ignored: with the write end
    // non-blocking, a full pipe fails at once and is already readable.
    [[maybe_unused]] const auto n = ::write(selfPipe[1], &byte, 1);
}

}  // namespace

SignalPipe::SignalPipe() {
    if (::pipe(selfPipe) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ::fcntl(selfPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int SignalPipe::fd() const {
    return selfPipe[0];
}

}  // namespace qx::sim
