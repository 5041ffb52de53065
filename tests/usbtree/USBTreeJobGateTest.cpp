// The gate that jobs and lookups of the USB tree pass: Close waits for the jobs inside
// and lets none in once it began, also while many threads keep entering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "USBTreeJobGate.h"

namespace qdrm::test {
namespace {

using api::USBTreeJobGate;
using namespace std::chrono_literals;

// Runs a job through the gate; whether it ran.
bool RanThroughGate(const std::shared_ptr<USBTreeJobGate>& gate) {
    bool ran = false;
    USBTreeJobGate::Run(gate, [&ran] { ran = true; });
    return ran;
}

TEST(USBTreeJobGate, CloseWaitsForTheJobInsideAndLetsNoneInOnceItBegan) {
    const auto gate = std::make_shared<USBTreeJobGate>();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread job([&] {
        USBTreeJobGate::Run(gate, [&] {
            entered.set_value();
            released.wait();
        });
    });
    // The job is let go whatever the checks found, so that the threads end.
    struct Release {
        std::promise<void>& m_release;
        std::thread& m_job;
        ~Release() {
            m_release.set_value();
            m_job.join();
        }
    };
    std::future<void> closing;
    {
        const Release letGo{release, job};
        ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
        closing = std::async(std::launch::async, [&gate] { gate->Close(); });
        // Close has begun once a job is turned away.
        ASSERT_TRUE(Eventually([&] { return !RanThroughGate(gate); }, 60s));
        EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "Close returned while a job was inside";
        for (int attempt = 0; attempt < 100; ++attempt) EXPECT_FALSE(RanThroughGate(gate));
    }
    EXPECT_EQ(closing.wait_for(60s), std::future_status::ready) << "Close did not return once the job left";
    EXPECT_FALSE(RanThroughGate(gate));
}

TEST(USBTreeJobGate, ManyThreadsEnteringWhileItClosesNeverOutliveTheClose) {
    constexpr int kThreads = 8;
    const auto gate = std::make_shared<USBTreeJobGate>();
    // What the jobs read stands for the tree: it goes as soon as Close returns.
    auto tree = std::make_unique<std::vector<int>>(64, 1);
    const std::vector<int>* shared = tree.get();
    std::atomic<bool> closed{false};
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<long> runs{0};
    std::atomic<long> late{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Each thread enters until it is turned away (through a gate that lets it in,
            // until it ran after the close or the test gave up on the close).
            for (bool ran = true; ran && !closed.load() && !stop.load();) {
                ran = false;
                USBTreeJobGate::Run(gate, [&] {
                    ran = true;
                    ++inside;
                    if (closed.load()) ++late;
                    runs += std::accumulate(shared->begin(), shared->end(), 0) == 64 ? 1 : 0;
                    std::this_thread::yield();
                    if (closed.load()) ++late;
                    --inside;
                });
            }
        });
    // Close while every thread is busy entering.
    EXPECT_TRUE(Eventually([&] { return runs.load() >= kThreads * 20; }, 60s));
    int insideAtClose = -1;
    auto closing = std::async(std::launch::async, [&] {
        gate->Close();
        insideAtClose = inside.load();
        closed = true;
        tree.reset();
    });
    const bool closedInTime = closing.wait_for(120s) == std::future_status::ready;
    stop = true;
    closing.wait();
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(closedInTime) << "Close did not return while threads kept entering";
    EXPECT_EQ(insideAtClose, 0);
    EXPECT_EQ(late.load(), 0) << "a job ran on after Close returned";
    EXPECT_FALSE(RanThroughGate(gate));
}

}  // namespace
}  // namespace qdrm::test
