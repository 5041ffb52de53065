#include <string>
#include <vector>

#include "PoolTestSupport.h"

namespace {

using namespace qdrm::lib;
using namespace qdrm::test;
using Clock = std::chrono::steady_clock;

class TimerManagerTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        m_liveHandles = InstanceTracker<TimerHandleBase>::m_instances.load();
    }
    static TimerManager& Timers() { return TimerManager::CreateOnce(); }
    int m_liveHandles = 0;
};

TEST_F(TimerManagerTest, AOneShotTimerRunsOnceThenCannotBeRescheduled) {
    CreatePool(2);
    Timers();
    std::atomic<int> runs{0};
    TimerHandle handle = TimerManager::Add(10ms, [&] { ++runs; }, "once %s", "only");
    ASSERT_TRUE(handle);
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    EXPECT_TRUE(Eventually([&] { return handle->m_job->m_runningWorker.load() == 0; }));
    EXPECT_EQ(Timers().NumberOfTimers(), 0u);
    // It has fired and left the table: rescheduling would never run it again.
    EXPECT_FALSE(TimerManager::Reschedule(handle, 10ms));
    EXPECT_TRUE(Sink().Matching("Can't reschedule running timer").empty());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(Sink().Matching("TimerManager::Add : Job ").size(), 1u);
    EXPECT_EQ(Sink().Matching("{ JobWrapper once only }").empty(), false);
}

// The timer thread may hand a new repeating timer over, and move its due time on, as
// soon as it is in the table, while the adder is still returning it (run under TSan).
TEST_F(TimerManagerTest, RepeatingTimersDueAtOnceAddedAndDroppedFromManyThreads) {
    TaskManager& pool = CreatePool(2);
    Timers();
    std::vector<std::thread> adders;
    std::atomic<int> refused{0};
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([&refused, t] {
            for (int i = 0; i < 500; ++i) {
                TimerHandle handle = TimerManager::AddRepeating(1ns, [] {}, "due at once %d:%d", t, i);
                if (!handle) ++refused;
            }
        });
    for (auto& adder : adders) adder.join();
    EXPECT_EQ(refused.load(), 0);
    // Every dropped timer leaves the table, and its jobs leave the pool.
    EXPECT_TRUE(Eventually([&] { return Timers().NumberOfTimers() == 0; }));
    EXPECT_TRUE(Eventually([&] { return pool.m_numPendingJobs.load() == 0 && pool.m_numRunningJobs.load() == 0; }));
    EXPECT_EQ(InstanceTracker<TimerHandleBase>::m_instances.load(), m_liveHandles);
}

TEST_F(TimerManagerTest, DroppingTheHandleCancelsTheTimer) {
    CreatePool(2);
    Timers();
    std::atomic<int> runs{0};
    TimerManager::Add(30ms, [&] { ++runs; }, "ignored handle");  // dropped at once
    TimerHandle kept = TimerManager::Add(1h, [&] { ++runs; }, "kept");
    EXPECT_TRUE(Eventually([&] { return Timers().NumberOfTimers() == 1; })) << "the dead entry is pruned";
    kept.reset();
    EXPECT_TRUE(Eventually([&] { return Timers().NumberOfTimers() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(InstanceTracker<TimerHandleBase>::m_instances.load(), m_liveHandles);
}

TEST_F(TimerManagerTest, TimersDueTogetherAreHandedOverInAddingOrder) {
    CreatePool(1);
    Timers();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<TimerHandle> handles;
    for (int i = 0; i < 5; ++i)
        handles.push_back(TimerManager::Add(1h, [&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        }, "timer %d", i));
    {
        // One due time for all of them, in the past.
        std::lock_guard lock(Timers().m_mutex);
        const Clock::time_point due = Clock::now() - 1ms;
        for (auto& h : handles) h->m_dueTime = due;
    }
    Timers().Wake();
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() == 5;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(TimerManagerTest, NextDueTimeOfARepeatingTimerSkipsMissedPeriods) {
    const Clock::time_point t0{};
    struct Case {
        std::chrono::milliseconds due, period, now, expected;
    };
    const Case cases[] = {
        {0ms, 1000ms, 0ms, 1000ms},       // on time: one period on
        {0ms, 1000ms, 10000ms, 11000ms},  // held up 10 s: runs once, next one period from now
        {0ms, 1000ms, 1400ms, 1000ms},    // next due not half a period past: keeps its schedule
        {0ms, 1000ms, 1500ms, 1000ms},    // exactly half a period past: still kept
        {0ms, 1000ms, 1600ms, 2600ms},    // more than half a period past: skipped
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimerManager::NextDueTime(t0 + c.due, c.period, t0 + c.now), t0 + c.expected)
            << c.period.count() << "ms period handed over at " << c.now.count() << "ms";
}

TEST_F(TimerManagerTest, ARepeatingTimerHeldUpRunsOnceAndKeepsItsPeriodFromThen) {
    CreatePool(2);
    TimerManager& timers = Timers();
    constexpr auto kPeriod = 20ms;
    std::atomic<int> runs{0};
    std::atomic<Clock::time_point> resumed{Clock::time_point::max()};
    std::atomic<Clock::time_point> dueAfterResume{};
    TimerHandle handle;
    std::mutex handleMutex;
    handle = TimerManager::AddRepeating(kPeriod, [&] {
        ++runs;
        if (Clock::now() < resumed.load()) return;
        std::lock_guard lock(handleMutex);
        if (!handle || dueAfterResume.load() != Clock::time_point{}) return;
        std::lock_guard table(TimerManager::Instance()->m_mutex);
        dueAfterResume = handle->m_dueTime;
    }, "repeating");
    ASSERT_TRUE(Eventually([&] { return runs.load() >= 2; }));
    {
        // Hold the timer thread up for ten periods.
        std::lock_guard lock(handleMutex);
        std::lock_guard table(timers.m_mutex);
        std::this_thread::sleep_for(10 * kPeriod);
        resumed = Clock::now();
    }
    ASSERT_TRUE(Eventually([&] { return dueAfterResume.load() != Clock::time_point{}; }));
    // Caught up runs would be due at the old schedule, before the resumption.
    EXPECT_GE(dueAfterResume.load(), resumed.load() + kPeriod);
    {
        std::lock_guard lock(handleMutex);
        handle.reset();
    }
    DestroyAll();  // before the job's captures go
}

TEST_F(TimerManagerTest, RescheduleMovesAWaitingTimerButNotAQueuedOrRunningOne) {
    CreatePool(2);
    Timers();
    std::atomic<int> runs{0};
    TimerHandle waiting = TimerManager::Add(1h, [&] { ++runs; }, "waiting");
    EXPECT_TRUE(TimerManager::Reschedule(waiting, 5ms));
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));

    Gate& gate = m_gate;
    TimerHandle running = TimerManager::AddRepeating(5ms, [&] { gate.Wait(); }, "running");
    ASSERT_TRUE(Eventually([&] { return gate.m_waiting.load() >= 1; }));
    EXPECT_FALSE(TimerManager::Reschedule(running, 1h));
    EXPECT_EQ(Sink().Matching("Can't reschedule running timer").size(), 1u);
    // A debounce that adds a new timer then finds it handed over without an error line.
    EXPECT_FALSE(TimerManager::RescheduleIfWaiting(running, 1h));
    EXPECT_EQ(Sink().Matching("Can't reschedule running timer").size(), 1u);
    running.reset();
    gate.Open();
    TimerHandle later = TimerManager::Add(1h, [&] { ++runs; }, "later");
    EXPECT_TRUE(TimerManager::RescheduleIfWaiting(later, 5ms));
    ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));

    TimerHandle aborted = TimerManager::Add(1h, [] {}, "aborted");
    aborted->m_job->abort();
    EXPECT_FALSE(TimerManager::Reschedule(aborted, 1ms));
    EXPECT_FALSE(TimerManager::Reschedule(TimerHandle{}, 1ms));
    EXPECT_EQ(Sink().Matching("Can't reschedule running timer").size(), 1u) << "no line for these";
    DestroyAll();  // jobs of the repeating timer may still be queued
}

TEST_F(TimerManagerTest, ATimerDroppedByAnAbsentPoolCanBeRescheduled) {
    // No pool: the due job is dropped, and the timer is not left looking queued.
    TaskManager::m_shuttingDown = false;  // left set by the last pool of this process
    Timers();
    TimerHandle handle = TimerManager::AddRepeating(300ms, [] {}, "no pool");
    ASSERT_TRUE(Eventually([&] { return !Sink().Matching("TimerManager : Passing Job").empty(); }));
    std::this_thread::sleep_for(50ms);  // the hand-off and the drop follow the line at once
    ASSERT_TRUE(Eventually([&] { return handle->m_job->m_runningWorker.load() == 0; }));
    EXPECT_TRUE(TimerManager::Reschedule(handle, 1h));
    EXPECT_TRUE(Sink().Matching("Can't reschedule running timer").empty());
}

TEST_F(TimerManagerTest, QuietTimersWriteNoTimerLines) {
    CreatePool(1);
    Timers();
    std::atomic<int> runs{0};
    TimerHandle quiet = TimerManager::AddQuiet(1ms, [&] { ++runs; }, "hush");
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    ASSERT_FALSE(Sink().Matching("{ JobWrapper hush }").empty());
    for (const auto& line : Sink().Matching("{ JobWrapper hush }"))
        EXPECT_NE(line.message.rfind("TimerManager", 0), 0u) << line.message;
}

TEST_F(TimerManagerTest, SpecialDelays) {
    CreatePool(1);
    Timers();
    std::atomic<int> negative{0}, zeroPeriod{0};
    TimerHandle late = TimerManager::Add(-5s, [&] { ++negative; }, "late");
    EXPECT_EQ(Sink().Matching("Negative Timer (-5s) added : { JobWrapper late }").size(), 1u);
    TimerHandle once = TimerManager::AddRepeating(0ns, [&] { ++zeroPeriod; }, "zero period");
    ASSERT_TRUE(Eventually([&] { return negative.load() == 1 && zeroPeriod.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(zeroPeriod.load(), 1) << "a period of 0 runs once";
    EXPECT_EQ(Timers().NumberOfTimers(), 0u);
}

TEST_F(TimerManagerTest, PendingTimerInfoAndShutdown) {
    CreatePool(1);
    TimerManager& timers = Timers();
    TimerHandle a = TimerManager::Add(1h, [] {}, "first");
    TimerHandle b = TimerManager::Add(2h, [] {}, "a rather long timer name");
    std::vector<TimerManager::GetPendingTimerInfoEntry> info;
    timers.GetPendingTimerInfo(info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].jobID, a->m_jobID);
    EXPECT_EQ(info[0].name, "{ JobWrapper first }");
    EXPECT_EQ(info[1].name, "{ JobWrapper a rather long timer name }");
    EXPECT_LT(info[0].dueTime, info[1].dueTime);

    timers.Shutdown();
    EXPECT_EQ(Sink().Matching("TimerManager::Shutdown with 2 active timers").size(), 1u);
    EXPECT_FALSE(timers.m_thread.IsRunning());
    EXPECT_FALSE(TimerManager::Add(1ms, [] {}, "refused"));
    EXPECT_FALSE(TimerManager::Reschedule(a, 1ms));
    timers.Shutdown();  // once only
    EXPECT_EQ(Sink().Matching("TimerManager::Shutdown with").size(), 1u);
}

TEST_F(TimerManagerTest, NothingIsScheduledWhileThePoolShutsDown) {
    TaskManager& pool = CreatePool(1);
    Timers();
    pool.Shutdown();
    EXPECT_FALSE(TimerManager::Add(1ms, [] {}, "refused"));
    EXPECT_FALSE(TimerManager::AddRepeating(1ms, [] {}, "refused"));
}

}  // namespace
