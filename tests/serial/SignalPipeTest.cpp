#include "serial/SignalPipe.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

struct sigaction actionOf(int signal) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action;
}

// Puts a handler in place for the test and the one before back at its end.
class Handler {
  public:
    Handler(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &before_);
    }
    ~Handler() { ::sigaction(signal_, &before_, nullptr); }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

  private:
    int signal_;
    struct sigaction before_ {};
};

extern "C" void someoneElses(int) {}

TEST(SignalPipe, BringsTwoSignalsOntoTheLoopAndPutsBackTheHandlersBefore) {
    const Handler hup(SIGHUP, SIG_IGN);  // as under nohup
    const Handler term(SIGTERM, someoneElses);
    const Handler intr(SIGINT, SIG_DFL);
    {
        SignalPipe pipe({SIGTERM, SIGHUP, SIGINT});
        std::vector<int> received;
        QObject::connect(&pipe, &SignalPipe::received,
                         [&received](int signal) { received.push_back(signal); });
        ::raise(SIGHUP);  // still ignored: nothing comes, and it is not counted
        ::raise(SIGTERM);
        ::raise(SIGINT);
        ASSERT_TRUE(test::waitUntil([&] { return received.size() >= 2; }));
        test::processPendingEvents();
        EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));

        // Still caught after two, each blocking the others while it is handled and letting
        // the loop's own calls go on.
        EXPECT_EQ(actionOf(SIGHUP).sa_handler, SIG_IGN);
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(strsignal(signal));
            const struct sigaction action = actionOf(signal);
            EXPECT_NE(action.sa_handler, SIG_DFL);
            EXPECT_NE(action.sa_handler, someoneElses);
            EXPECT_TRUE(action.sa_flags & SA_RESTART);
            EXPECT_EQ(sigismember(&action.sa_mask, SIGTERM), 1);
            EXPECT_EQ(sigismember(&action.sa_mask, SIGINT), 1);
        }
    }
    EXPECT_EQ(actionOf(SIGHUP).sa_handler, SIG_IGN);
    EXPECT_EQ(actionOf(SIGTERM).sa_handler, someoneElses);
    EXPECT_EQ(actionOf(SIGINT).sa_handler, SIG_DFL);
}

struct ThirdSignalCase {
    const char* name;
    std::vector<int> raised;  // SIGUSR1 is ignored before the pipe is made
    int endedBy;
    const char* receivedFirst;  // as the child writes it before the last signal
    bool loopRuns;              // the loop reads the pipe after each signal
};

// The child's part: writes what came onto the loop before the third caught signal, then
// raises the rest; what returns from them has not ended.
[[noreturn]] void raiseInTurn(const ThirdSignalCase& c) {
    ::signal(SIGUSR1, SIG_IGN);
    SignalPipe pipe({SIGTERM, SIGHUP, SIGINT, SIGUSR1});
    std::vector<int> received;
    QObject::connect(&pipe, &SignalPipe::received,
                     [&received](int signal) { received.push_back(signal); });
    std::size_t caught = 0;
    for (const int signal : c.raised) {
        if (caught == SignalPipe::kDelivered) {
            std::string text = "received";
            for (const int number : received) {
                text += ' ';
                text += std::to_string(number);
            }
            std::fprintf(stderr, "%s\n", text.c_str());
            std::fflush(stderr);
        }
        ::raise(signal);
        if (signal != SIGUSR1) {
            ++caught;
            if (c.loopRuns) {
                test::waitUntil([&] { return received.size() >= caught; });
            }
        }
    }
    std::fprintf(stderr, "still running\n");
    std::exit(0);
}

// A program whose loop is stuck, or that does not stop, still ends at the third signal, by
// that signal (a shell sees 128 + its number). Run in a child (a death test: the test program
// started anew).
TEST(SignalPipeDeathTest, TheThirdSignalEndsTheProcessByThatSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<ThirdSignalCase> cases{
        {"three of one kind", {SIGINT, SIGINT, SIGINT}, SIGINT, "received 2 2\n", true},
        {"counted over the kinds", {SIGTERM, SIGHUP, SIGINT}, SIGINT, "received 15 1\n", true},
        {"the loop stuck", {SIGTERM, SIGTERM, SIGHUP}, SIGHUP, "received\n", false},
        {"ignored ones not counted",
         {SIGUSR1, SIGTERM, SIGUSR1, SIGTERM, SIGUSR1, SIGTERM},
         SIGTERM,
         "received 15 15\n",
         true},
    };
    for (const ThirdSignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(raiseInTurn(c), ::testing::KilledBySignal(c.endedBy), c.receivedFirst);
    }
}

constexpr int kExitCode = 4;
constexpr int kPreviousExitCode = 9;

extern "C" void programsOwn(int) {
    static const char message[] = "before\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(kPreviousExitCode);
}

// The files are read outside the event loop, where the signal pipe is not read: there a
// signal ends the process at once, and afterwards the handlers before are back. One that was
// ignored stays ignored, as the pipe leaves it (nohup).
TEST(ExitOnSignal, WhileTheFilesAreReadASignalEndsTheRunAtOnce) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool ignoredBefore : {false, true}) {
            for (const bool reading : {true, false}) {
                SCOPED_TRACE(std::string(strsignal(signal)) +
                             (reading ? " while reading" : " after") +
                             (ignoredBefore ? ", ignored before" : ""));
                int err[2];
                ASSERT_EQ(::pipe(err), 0);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    ::dup2(err[1], STDERR_FILENO);
                    // What was there before: ignored, or a handler of the program's own.
                    ::signal(signal, ignoredBefore ? SIG_IGN : programsOwn);
                    {
                        const ExitOnSignal interruptible(kExitCode);
                        if (reading) {
                            ::raise(signal);
                        }
                    }
                    if (!reading) {
                        ::raise(signal);
                    }
                    ::_exit(0);
                }
                ::close(err[1]);
                std::string text;
                char buffer[64];
                for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
                    text.append(buffer, static_cast<std::size_t>(n));
                }
                ::close(err[0]);
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                if (ignoredBefore) {
                    EXPECT_EQ(WEXITSTATUS(status), 0);
                    EXPECT_EQ(text, "");
                } else if (reading) {
                    EXPECT_EQ(WEXITSTATUS(status), kExitCode);
                    EXPECT_EQ(text, "Interrupted\n");
                } else {
                    EXPECT_EQ(WEXITSTATUS(status), kPreviousExitCode);
                    EXPECT_EQ(text, "before\n");
                }
            }
        }
    }
}

}  // namespace
}  // namespace qx
