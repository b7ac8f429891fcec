#include "serial/SignalPipe.h"

#include <QSocketNotifier>

#include <atomic>

namespace qx {

namespace {

// Counted over all the pipe's signals: the third of any kind ends the process. Touched by
// handlers, so it must not take a lock.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

}  // namespace qx

#ifdef _WIN32

#include <QMetaObject>

#include <windows.h>

#include <algorithm>
#include <mutex>

namespace qx {

namespace {

// The console calls its handlers on a thread of its own; the object lives on the loop's.
std::mutex current;
SignalPipe* pipe = nullptr;
bool catchInterrupt = false;  // Ctrl+C and Ctrl+Break
bool catchClose = false;      // the console closed, a logoff, a shutdown
HANDLE pipeGone = nullptr;    // set once the pipe's owner has finished
std::atomic<int> exitCodeOnSignal{0};

constexpr DWORD kCloseWaitMs = 4500;  // Windows ends a closing console's process after 5 s

bool listed(std::initializer_list<int> signalNumbers, int signal) {
    return std::find(signalNumbers.begin(), signalNumbers.end(), signal) != signalNumbers.end();
}

bool isInterrupt(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    HANDLE gone = nullptr;
    {
        const std::lock_guard<std::mutex> lock(current);
        if (pipe == nullptr || !(isInterrupt(event) ? catchInterrupt : catchClose) ||
            caught.fetch_add(1) >= SignalPipe::kDelivered) {
            return FALSE;  // as if nobody caught it: the default handler ends the process
        }
        const int signal = isInterrupt(event) ? SIGINT : SIGTERM;
        SignalPipe* target = pipe;
        QMetaObject::invokeMethod(
            target, [target, signal] { emit target->received(signal); }, Qt::QueuedConnection);
        gone = pipeGone;
    }
    if (isInterrupt(event)) {
        return TRUE;
    }
    // Returning ends the process: first let the run stop, as it does on SIGTERM elsewhere.
    ::WaitForSingleObject(gone, kCloseWaitMs);
    return TRUE;
}

BOOL WINAPI exitAtOnce(DWORD) {
    // Not through stdio: the loop's thread may hold its lock.
    static const char message[] = "Interrupted\r\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), message, sizeof message - 1, &written, nullptr);
    ::ExitProcess(static_cast<UINT>(exitCodeOnSignal.load()));
    return TRUE;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signalNumbers, QObject* parent)
    : QObject(parent) {
    const std::lock_guard<std::mutex> lock(current);
    if (pipeGone == nullptr) {
        // Never closed: a close handler of an earlier pipe may still hold it.
        pipeGone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    } else {
        ::ResetEvent(pipeGone);
    }
    pipe = this;
    catchInterrupt = listed(signalNumbers, SIGINT);
    catchClose = listed(signalNumbers, SIGTERM);
    caught = 0;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalPipe::~SignalPipe() {
    {
        const std::lock_guard<std::mutex> lock(current);
        pipe = nullptr;
    }
    ::SetEvent(pipeGone);  // a waiting close handler returns, and Windows ends the process
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

void SignalPipe::drain() {}

ExitOnSignal::ExitOnSignal(int exitCode) {
    exitCodeOnSignal = exitCode;
    ::SetConsoleCtrlHandler(exitAtOnce, TRUE);  // called before those set up earlier
}

ExitOnSignal::~ExitOnSignal() {
    ::SetConsoleCtrlHandler(exitAtOnce, FALSE);
}

}  // namespace qx

#else

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qx {

namespace {

int pipeEnds[2] = {-1, -1};
volatile std::sig_atomic_t exitCodeOnSignal = 0;

extern "C" void onSignal(int signal) {
    const int saved = errno;
    if (caught.fetch_add(1) < SignalPipe::kDelivered) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
        errno = saved;
        return;
    }
    // The third: the process ends by this signal, as if nobody had caught it, even if the loop
    // never reads the pipe. It is blocked while handled, so it is let through at once here.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // one whose default is to be ignored ends the process all the same
}

extern "C" void exitAtOnce(int) {
    static const char message[] = "Interrupted\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(exitCodeOnSignal);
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
    caught = 0;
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

ExitOnSignal::ExitOnSignal(int exitCode) {
    exitCodeOnSignal = exitCode;
    const int kinds[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction action {};
    action.sa_handler = exitAtOnce;
    sigemptyset(&action.sa_mask);
    for (int signal : kinds) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : kinds) {
        Previous previous{signal, {}};
        ::sigaction(signal, nullptr, &previous.action);
        if (previous.action.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal, &action, nullptr);
        previous_.push_back(previous);
    }
}

ExitOnSignal::~ExitOnSignal() {
    for (const Previous& previous : previous_) {
        ::sigaction(previous.signal, &previous.action, nullptr);
    }
}

}  // namespace qx

#endif
