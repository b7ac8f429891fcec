#include "serial/SignalPipe.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qx {

namespace {

int pipeEnds[2] = {-1, -1};

extern "C" void onSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    // Caught once: the next one ends the process even if the loop never reads the pipe.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    errno = saved;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signalNumbers, QObject* parent)
    : QObject(parent) {
    if (::pipe(pipeEnds) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create the signal pipe");
    }
    for (int end : pipeEnds) {
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        ::fcntl(end, F_SETFD, FD_CLOEXEC);  // not inherited by a program started from here
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalPipe::drain);
    sigset_t caughtSignals;  // blocked while one of them is handled
    sigemptyset(&caughtSignals);
    for (int signal : signalNumbers) {
        sigaddset(&caughtSignals, signal);
    }
    for (int signal : signalNumbers) {
        Previous previous{signal, {}};
        ::sigaction(signal, nullptr, &previous.action);
        if (previous.action.sa_handler == SIG_IGN) {
            continue;  // as nohup, or a shell for a job in the background, wants it
        }
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_mask = caughtSignals;
        action.sa_flags = SA_RESTART;  // the loop's own calls go on undisturbed
        ::sigaction(signal, &action, nullptr);
        previous_.push_back(previous);
    }
}

SignalPipe::~SignalPipe() {
    for (const Previous& previous : previous_) {
        ::sigaction(previous.signal, &previous.action, nullptr);
    }
    notifier_.reset();
    for (int& end : pipeEnds) {
        ::close(end);
        end = -1;
    }
}

void SignalPipe::drain() {
    unsigned char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1) {
        emit received(byte);
    }
}

}  // namespace qx
