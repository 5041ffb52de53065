#include "PoolTestSupport.h"

namespace {

using namespace qdrm::lib;
using namespace qdrm::test;

class WatchdogTest : public PoolTest {};

TEST_F(WatchdogTest, AStalledQueueIsKickedAndGetsOneTemporaryWorkerPerQueuedJob) {
    TaskManager& pool = CreatePool(1);
    Gate& gate = m_gate;
    // Blocks without telling the pool, so only the watchdog can notice.
    TaskManager::Add([&] { gate.Wait(); }, "unseen blocker");
    ASSERT_TRUE(Eventually([&] { return gate.m_waiting.load() == 1; }));
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) TaskManager::Add([&] { ++ran; }, "queued %d", i);

    ASSERT_TRUE(Eventually([&] { return ran.load() == 3; }));
    EXPECT_FALSE(gate.IsOpen()) << "they ran beside the blocked worker";
    EXPECT_FALSE(Sink().Matching("Watchdog: KICK").empty());
    EXPECT_EQ(Sink().Matching("InitiateTaskManagerKick: There are 0 waiting threads, 1 running threads, 3 pending jobs")
                  .size(),
              1u);
    EXPECT_EQ(Sink().Matching("Creating 3 temporary workers for KICK").size(), 1u);
    EXPECT_TRUE(Eventually([&] { return pool.m_maxTempThreads.load() == 3; }));
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return pool.m_numTempThreads.load() == 0; }));
}

// However many jobs wait, a kick starts no more temporary workers than the ceiling: the
// other jobs wait for one of them.
TEST_F(WatchdogTest, KicksStartNoMoreTemporaryWorkersThanTheCeiling) {
    constexpr int kCeiling = static_cast<int>(TaskManager::kMaxTemporaryWorkers);
    TaskManager& pool = CreatePool(1);
    Gate& gate = m_gate;
    TaskManager::Add([&] { gate.Wait(); }, "unseen blocker");
    ASSERT_TRUE(Eventually([&] { return gate.m_waiting.load() == 1; }));
    constexpr int kJobs = 3 * kCeiling;
    std::atomic<int> ran{0};
    for (int i = 0; i < kJobs; ++i)
        TaskManager::Add(
            [&] {
                gate.Wait();
                ++ran;
            },
            "queued %d", i);

    // Every temporary worker holds a job, and a later kick finds the ceiling reached.
    ASSERT_TRUE(Eventually([&] { return !Sink().Matching("No more temporary workers: 32 run already").empty(); }));
    EXPECT_TRUE(Eventually([&] { return gate.m_waiting.load() == 1 + kCeiling; }));
    EXPECT_EQ(pool.m_maxTempThreads.load(), TaskManager::kMaxTemporaryWorkers);
    EXPECT_EQ(ran.load(), 0);

    gate.Open();
    ASSERT_TRUE(Eventually([&] { return ran.load() == kJobs; }));
    EXPECT_EQ(pool.m_maxTempThreads.load(), TaskManager::kMaxTemporaryWorkers);
    EXPECT_TRUE(Eventually([&] { return pool.m_numTempThreads.load() == 0; }));
}

// A kick whose temporary workers the system refuses is logged; the watchdog lives on
// and its next kick adds them.
TEST_F(WatchdogTest, AKickThatCannotStartWorkersLeavesTheWatchdogRunning) {
    CreatePool(1);
    Gate& gate = m_gate;
    TaskManager::Add([&] { gate.Wait(); }, "unseen blocker");
    ASSERT_TRUE(Eventually([&] { return gate.m_waiting.load() == 1; }));
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
        RefusedThreads refused;
        ASSERT_TRUE(RefusedThreads::Refused());
        TaskManager::Add([ran] { ++*ran; }, "queued while no thread can start");
        ASSERT_TRUE(Eventually([&] { return !Sink().Matching("Could not start a temporary worker").empty(); }))
            << "the refusal is not reported";
    }
    EXPECT_EQ(ran->load(), 0);
    // The next job arms the deadline again; this kick's workers start.
    TaskManager::Add([ran] { ++*ran; }, "queued later");
    EXPECT_TRUE(Eventually([&] { return ran->load() == 2; })) << "no kick after the refused one";
    EXPECT_TRUE(Sink().Matching("Exception caught in thread Watchdog").empty());
    gate.Open();
}

TEST_F(WatchdogTest, AKickWithNothingPendingDoesNothing) {
    TaskManager& pool = CreatePool(1);
    std::atomic<bool> ran{false};
    TaskManager::Add([&] { ran = true; }, "quick");
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    pool.InitiateTaskManagerKick();
    EXPECT_FALSE(pool.CreateTemporaryThreads(true)) << "no pending jobs outnumber the idle workers";
    EXPECT_TRUE(Sink().Matching("Creating").empty());
    EXPECT_EQ(pool.m_numTempThreads.load(), 0u);
}

TEST_F(WatchdogTest, ADeadlinePassesOnlyWhenNotRenewedOrDisarmed) {
    // A deadline far above the renewals' spacing, so that a loaded machine keeps up.
    Watchdog& watchdog = Watchdog::Create(std::chrono::seconds(1));
    // Renewed faster than it can pass: no kick.
    for (int i = 0; i < 20; ++i) {
        watchdog.StartManagerJobKickTimer(true);
        std::this_thread::sleep_for(5ms);
    }
    watchdog.StartManagerJobKickTimer(false);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Sink().Matching("Watchdog: KICK").empty());

    // Left armed: one kick, and no pool to call.
    watchdog.StartManagerJobKickTimer(true);
    ASSERT_TRUE(Eventually([&] { return !Sink().Matching("Watchdog: KICK").empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Sink().Matching("Watchdog: KICK").size(), 1u) << "disarmed after a kick";
}

TEST_F(WatchdogTest, StoppingWhileArmedEndsWithoutAKick) {
    Watchdog& watchdog = Watchdog::Create(std::chrono::seconds(30));
    watchdog.StartManagerJobKickTimer(true);
    Watchdog::Destroy();
    EXPECT_TRUE(Sink().Matching("Watchdog: KICK").empty());
}

// The pool starts the watchdog's thread and ends it before it goes itself: nothing is
// left to kick, and a thread that logs must not outlive the logger when the program ends.
TEST_F(WatchdogTest, ThePoolStartsTheWatchdogAndStopsItBeforeItGoes) {
    CreatePool(1);
    Watchdog* watchdog = Watchdog::Instance();
    ASSERT_TRUE(watchdog);
    EXPECT_TRUE(watchdog->m_thread.IsRunning());
    watchdog->StartManagerJobKickTimer(true);
    TaskManager::Destroy();
    EXPECT_EQ(Watchdog::Instance(), watchdog) << "the object stays until it is destroyed";
    EXPECT_FALSE(watchdog->m_thread.IsRunning());
    EXPECT_EQ(watchdog->m_kickDeadline.load(), 0);

    // The next pool is watched again.
    CreatePool(1);
    EXPECT_TRUE(watchdog->m_thread.IsRunning());
}

}  // namespace
