// A server connection's strand: its copies do not count as work of the loop, but what
// is pending or queued on it still keeps the loop running, and its handlers never overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/ConnectionStrand.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

TEST(ConnectionStrand, CopiesThatAskToCountAsWorkDoNotHoldTheLoop) {
    net::io_context loop;
    const net::any_io_executor erased = qdrm::http::MakeConnectionStrand(loop);
    // What Asio and Beast do with a handler's executor while its operation is pending.
    const net::any_io_executor held = net::prefer(erased, net::execution::outstanding_work.tracked);
    EXPECT_EQ(net::query(held, net::execution::outstanding_work), net::execution::outstanding_work.untracked);
    EXPECT_TRUE(held == erased);
    // Nothing is pending: the loop returns at once though the copy lives.
    std::thread runner([&] { loop.run(); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!loop.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(loop.stopped());
    if (!loop.stopped()) loop.stop();
    runner.join();
}

TEST(ConnectionStrand, PendingWaitsAndQueuedHandlersKeepTheLoopAndNeverOverlap) {
    net::io_context loop;
    const net::any_io_executor strand = qdrm::http::MakeConnectionStrand(loop);
    std::atomic<int> inside{0}, overlaps{0}, ran{0};
    bool fired = false;
    auto step = [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
        ran.fetch_add(1);
    };
    net::steady_timer timer(strand, 100ms);
    // Each handler on the strand posts more, from the strand and from a loop thread
    // outside it, so that the queue holds work while the loop may look empty.
    timer.async_wait([&](boost::system::error_code ec) {
        fired = !ec;
        for (int i = 0; i < 200; ++i) {
            net::post(strand, step);
            net::post(loop.get_executor(), [&] { net::post(strand, step); });
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { loop.run(); });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(fired);
    EXPECT_EQ(ran.load(), 400);
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
