#include "serial/SignalPipe.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

struct sigaction actionOf(int signal) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action;
}

TEST(SignalPipe, BringsEachSignalOntoTheLoopOnceAndLeavesIgnoredOnesIgnored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);  // as under nohup
    {
        SignalPipe pipe({SIGTERM, SIGHUP, SIGINT});
        std::vector<int> received;
        QObject::connect(&pipe, &SignalPipe::received,
                         [&received](int signal) { received.push_back(signal); });
        ::raise(SIGHUP);  // still ignored: nothing comes
        ::raise(SIGTERM);
        ::raise(SIGINT);
        ASSERT_TRUE(test::waitUntil([&] { return received.size() >= 2; }));
        test::processPendingEvents();
        EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
        // Caught once: the next one would end the process, as if nobody caught it.
        EXPECT_EQ(actionOf(SIGTERM).sa_handler, SIG_DFL);
        EXPECT_EQ(actionOf(SIGINT).sa_handler, SIG_DFL);
        EXPECT_EQ(actionOf(SIGHUP).sa_handler, SIG_IGN);
    }
    EXPECT_EQ(actionOf(SIGHUP).sa_handler, SIG_IGN);
    EXPECT_EQ(actionOf(SIGTERM).sa_handler, SIG_DFL);
    ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace qx
