#include "cli/SignalPipe.h"

#ifdef _WIN32

#include <QMetaObject>
#include <QSocketNotifier>

#include <windows.h>

#include <atomic>
#include <mutex>

namespace qx::cli {

namespace {

// The console calls its handlers on a thread of its own; the object lives on the loop's.
std::mutex current;
SignalPipe* pipe = nullptr;
HANDLE pipeGone = nullptr;  // set once the pipe's owner has finished
std::atomic<int> caught{0};
std::atomic<int> exitCodeOnSignal{0};

constexpr DWORD kCloseWaitMs = 4500;  // Windows ends a closing console's process after 5 s

int signalOf(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    {
        const std::lock_guard<std::mutex> lock(current);
        if (pipe == nullptr || caught.fetch_add(1) > 0) {
            return FALSE;  // the second one: as if nobody caught it
        }
        const int signal = signalOf(event);
        SignalPipe* target = pipe;
        QMetaObject::invokeMethod(
            target, [target, signal] { emit target->received(signal); }, Qt::QueuedConnection);
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        return TRUE;
    }
    // Returning ends the process: first let the run stop, as it does on SIGTERM elsewhere.
    ::WaitForSingleObject(pipeGone, kCloseWaitMs);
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

SignalPipe::SignalPipe(QObject* parent) : QObject(parent) {
    const std::lock_guard<std::mutex> lock(current);
    pipeGone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pipe = this;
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

}  // namespace qx::cli

#else

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace qx::cli {

namespace {

int pipeEnds[2] = {-1, -1};
volatile std::sig_atomic_t exitCodeOnSignal = 0;

void onSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    // Caught once: a second Ctrl-C ends the process even if the loop is stuck.
    std::signal(signal, SIG_DFL);
    errno = saved;
}

void exitAtOnce(int) {
    static const char message[] = "Interrupted\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(exitCodeOnSignal);
}

void install(int signal, void (*handler)(int), struct sigaction* previous = nullptr) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, previous);
}

}  // namespace

SignalPipe::SignalPipe(QObject* parent) : QObject(parent) {
    if (::pipe(pipeEnds) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create the signal pipe");
    }
    for (int end : pipeEnds) {
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalPipe::drain);
    install(SIGINT, onSignal);
    install(SIGTERM, onSignal);
}

SignalPipe::~SignalPipe() {
    install(SIGINT, SIG_DFL);
    install(SIGTERM, SIG_DFL);
    notifier_.reset();
    for (int& end : pipeEnds) {
        ::close(end);
        end = -1;
    }
}

ExitOnSignal::ExitOnSignal(int exitCode) {
    exitCodeOnSignal = exitCode;
    install(SIGINT, exitAtOnce, &previousInt_);
    install(SIGTERM, exitAtOnce, &previousTerm_);
}

ExitOnSignal::~ExitOnSignal() {
    ::sigaction(SIGINT, &previousInt_, nullptr);
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
}

void SignalPipe::drain() {
    unsigned char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1) {
        emit received(byte);
    }
}

}  // namespace qx::cli

#endif
