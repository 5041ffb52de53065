/*
 * Runs the loop on the test's own thread and checks what reaches it: posted work, descriptor
 * events and forwarded signals. Where a second thread is used, it only posts, writes, stops the
 * loop or sends signals, and is joined after Run returns. The callbacks record into plain locals
 * without a lock, because they are expected on the thread that later reads them. Each Run needs a
 * Stop, given before it or while it runs, or the test would hang.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "qdrmplatform/runloop/RunLoop.h"

namespace {

using qdrm::platform::RunLoop;

TEST(RunLoop, PostedWorkRunsOnTheLoopThreadInOrderUntilAnotherThreadStopsIt) {
    RunLoop loop;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            loop.Post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        // The stop follows all 100 posts from the same thread, and the checks below need every one
        // of them to have run before Run returns.
        loop.Stop();
    });
    loop.Run();
    poster.join();
    EXPECT_FALSE(loop.IsRunning());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], std::this_thread::get_id());
    }
}

TEST(RunLoop, AStopBeforeRunEndsTheNextRunOnceThePostedWorkHasRun) {
    RunLoop loop;
    bool ran = false;
    loop.Post([&] { ran = true; });
    // Nothing is running yet, so the stop has to be remembered, and the work posted before it must
    // still run.
    loop.Stop();
    loop.Run();
    EXPECT_TRUE(ran);

    // The stop was used up: the next run goes on until it is stopped again.
    int rounds = 0;
    // The function captures itself by reference and posts itself again in rounds 1 and 2, then
    // stops in round 3. A leftover stop could end the run with fewer rounds.
    std::function<void()> again = [&] {
        if (++rounds < 3)
            loop.Post(again);
        else
            loop.Stop();
    };
    loop.Post(again);
    loop.Run();
    EXPECT_EQ(rounds, 3);
}

TEST(RunLoop, WatchedDescriptorsCallBackOnTheLoopThreadUntilRemoved) {
    RunLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    int calls = 0;
    RunLoop::WatchId id = 0;
    // The callback reads the id by reference; it is assigned before Run starts, so it is set by
    // the time the callback removes the watch.
    id = loop.AddFd(fds[0], POLLIN, [&](short revents) {
        EXPECT_TRUE(revents & POLLIN);
        EXPECT_TRUE(loop.IsLoopThread());
        ++calls;
        char buffer[16];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        received.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        // Removed from inside its own callback; the bytes written next stay unread.
        loop.RemoveFd(id);
        ASSERT_EQ(::write(fds[1], "more", 4), 4);
        // Posting the stop instead of calling it gives the loop a further turn with "more" waiting
        // in the pipe, in which a watch still active could raise the calls to 2.
        loop.Post([&] { loop.Stop(); });
    });
    std::thread writer([&] { ASSERT_EQ(::write(fds[1], "abc", 3), 3); });
    loop.Run();
    writer.join();
    EXPECT_EQ(received, "abc");
    EXPECT_EQ(calls, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(RunLoop, ForwardedSignalsAreHandledOnTheLoopThreadAndTheOldHandlerComesBack) {
    std::vector<int> signals;
    {
        RunLoop loop;
        boost::system::error_code ec;
        ASSERT_TRUE(loop.ForwardSignals(
            {SIGUSR1, SIGUSR2},
            [&](int signal) {
                EXPECT_TRUE(loop.IsLoopThread());
                signals.push_back(signal);
                if (signals.size() == 2) loop.Stop();
            },
            ec))
            << ec.message();
        // A thread copies its creator's signal mask when it starts, so this one must start after
        // ForwardSignals.
        std::thread sender([] {
            // This thread inherited the block, so the loop's thread takes both, in either order.
            ::kill(::getpid(), SIGUSR1);
            ::kill(::getpid(), SIGUSR2);
        });
        loop.Run();
        sender.join();
    }
    std::sort(signals.begin(), signals.end());
    EXPECT_EQ(signals, (std::vector<int>{SIGUSR1, SIGUSR2}));
    struct sigaction current {};
    // A null new action makes sigaction only report the current one.
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
}

}  // namespace
