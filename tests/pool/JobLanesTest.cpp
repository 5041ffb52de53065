// The lanes of the job pool: the jobs of one lane hold two workers at most and the rest
// wait in order without one, other lanes and the pool's own queue go on meanwhile, a
// waiting job whose client left goes at once, and a stop drops what waits. With more busy
// lanes than turns, long jobs give their turns on between two steps, so that every lane
// advances and a job of an idle lane or of none still runs; scripts past the most that may
// wait for their turn wait without a thread, and a job waiting for what a script waiting
// for its turn holds lets its own turn go.
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PoolTestSupport.h"
#include "ProcessUsage.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/Job.h"

namespace {

using namespace qdrm::lib;
using namespace qdrm::test;

// A bound on progress that only a stall passes: hundreds of threads taking turns a
// millisecond each go slowly on a loaded machine, several times more so under a sanitizer,
// while the faults these tests find never let the work on until the test ends it.
std::chrono::milliseconds Progress(std::chrono::seconds bound) {
    return qdrm::test::SanitizerScaled(bound);
}

// A job that notes when it starts and then waits at its own gate.
class GatedJob : public Job {
public:
    GatedJob(int number, std::vector<int>& started, std::mutex& mutex)
        : m_number(number), m_started(started), m_mutex(mutex) {}
    void run() override {
        {
            std::lock_guard lock(m_mutex);
            m_started.push_back(m_number);
        }
        m_gate.Wait();
    }
    Gate m_gate;

private:
    const int m_number;
    std::vector<int>& m_started;
    std::mutex& m_mutex;
};

class JobLanesTest : public PoolTest {
protected:
    std::vector<int> Started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    std::shared_ptr<GatedJob> Gated(int number) { return std::make_shared<GatedJob>(number, m_started, m_mutex); }
    // Opens every gate, so that no job outlives the test.
    void OpenAll() {
        for (const auto& job : m_jobs) job->m_gate.Open();
    }
    void TearDown() override {
        OpenAll();
        PoolTest::TearDown();
    }

    std::mutex m_mutex;
    std::vector<int> m_started;
    std::vector<std::shared_ptr<GatedJob>> m_jobs;
};

TEST_F(JobLanesTest, ALaneHoldsTwoWorkersAndItsOtherJobsWaitTheirTurnInOrder) {
    TaskManager& pool = CreatePool(6);
    constexpr int kJobs = 6;
    for (int i = 0; i < kJobs; ++i) {
        m_jobs.push_back(Gated(i));
        ASSERT_TRUE(TaskManager::Post(m_jobs.back(), "hub A", nullptr));
    }
    ASSERT_TRUE(Eventually([&] { return Started().size() == 2; }));
    EXPECT_EQ(pool.WaitingInLanes(), 4u);

    // Another lane and the pool's own queue still find workers.
    std::atomic<bool> otherLane{false}, ownQueue{false};
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { otherLane = true; }, "hub B"), "hub B", nullptr));
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { ownQueue = true; }, "plain"), "", nullptr));
    EXPECT_TRUE(Eventually([&] { return otherLane.load() && ownQueue.load(); }));

    // Each job that ends hands its worker to the next that waits, and to no other.
    for (int ended = 0; ended < kJobs - 2; ++ended) {
        m_jobs[ended]->m_gate.Open();
        ASSERT_TRUE(Eventually([&] { return Started().size() == static_cast<std::size_t>(ended) + 3; }));
        EXPECT_EQ(Started().back(), ended + 2);
        EXPECT_EQ(pool.WaitingInLanes(), static_cast<std::size_t>(kJobs - ended - 3));
    }
    const std::vector<int> started = Started();
    EXPECT_TRUE(started == (std::vector<int>{0, 1, 2, 3, 4, 5}) || started == (std::vector<int>{1, 0, 2, 3, 4, 5}))
        << ::testing::PrintToString(started);
}

TEST_F(JobLanesTest, AWaitingJobWhoseClientLeftGoesAtOnceAndTheOthersKeepTheirPlaces) {
    TaskManager& pool = CreatePool(4);
    TimerManager::Create();
    for (int i = 0; i < 2; ++i) {
        m_jobs.push_back(Gated(i));
        ASSERT_TRUE(TaskManager::Post(m_jobs.back(), "hub A", nullptr));
    }
    ASSERT_TRUE(Eventually([&] { return Started().size() == 2; }));
    const auto left = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> leaverRan{false};
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { leaverRan = true; }, "leaver"), "hub A", left));
    m_jobs.push_back(Gated(3));
    ASSERT_TRUE(TaskManager::Post(m_jobs.back(), "hub A", nullptr));
    EXPECT_EQ(pool.WaitingInLanes(), 2u);

    left->store(true);
    EXPECT_TRUE(Eventually([&] { return leaverRan.load(); }));
    EXPECT_EQ(pool.WaitingInLanes(), 1u);
    EXPECT_EQ(Started().size(), 2u) << "the lane's two workers are still busy";

    m_jobs[0]->m_gate.Open();
    ASSERT_TRUE(Eventually([&] { return Started().size() == 3; }));
    EXPECT_EQ(Started().back(), 3);
}

TEST_F(JobLanesTest, ManyPostersOverSeveralLanesRunEachJobOnceAndNoLaneHoldsMoreThanTwo) {
    TaskManager& pool = CreatePool(8);
    constexpr int kLanes = 3, kPosters = 6, kJobs = 200;
    std::array<std::atomic<int>, kLanes> running{}, most{};
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster)
        posters.emplace_back([&, poster] {
            for (int i = 0; i < kJobs; ++i) {
                const int lane = (poster + i) % kLanes;
                auto job = std::make_shared<JobWrapper>(
                    [&, lane] {
                        const int now = ++running[lane];
                        for (int seen = most[lane]; seen < now && !most[lane].compare_exchange_weak(seen, now);) {
                        }
                        // Long enough that the pool's eight workers would share out a lane's jobs.
                        std::this_thread::sleep_for(1ms);
                        --running[lane];
                        ++ran;
                    },
                    "lane job");
                EXPECT_TRUE(TaskManager::Post(std::move(job), "lane " + std::to_string(lane), nullptr));
            }
        });
    for (std::thread& poster : posters) poster.join();
    EXPECT_TRUE(Eventually([&] { return ran.load() == kPosters * kJobs; })) << ran.load();
    EXPECT_TRUE(Eventually([&] { return pool.WaitingInLanes() == 0 && pool.m_numRunningJobs.load() == 0; }));
    EXPECT_EQ(ran.load(), kPosters * kJobs);
    for (int lane = 0; lane < kLanes; ++lane) EXPECT_LE(most[lane].load(), 2) << lane;
}

TEST_F(JobLanesTest, DroppingTheQueuedJobsDropsThoseWaitingInLanesUnrun) {
    TaskManager& pool = CreatePool(4);
    for (int i = 0; i < 2; ++i) {
        m_jobs.push_back(Gated(i));
        ASSERT_TRUE(TaskManager::Post(m_jobs.back(), "hub A", nullptr));
    }
    ASSERT_TRUE(Eventually([&] { return Started().size() == 2; }));
    std::array<std::weak_ptr<Job>, 3> waiting;
    std::atomic<int> ran{0};
    for (auto& weak : waiting) {
        auto job = std::make_shared<JobWrapper>([&] { ++ran; }, "waiting");
        weak = job;
        ASSERT_TRUE(TaskManager::Post(std::move(job), "hub A", nullptr));
    }
    EXPECT_EQ(pool.DropQueuedJobs(), 3u);
    // What they held went with them.
    for (const auto& weak : waiting) EXPECT_TRUE(weak.expired());
    EXPECT_EQ(pool.WaitingInLanes(), 0u);

    OpenAll();
    ASSERT_TRUE(Eventually([&] { return pool.m_numRunningJobs.load() == 0; }));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(TaskManager::Post(std::make_shared<JobWrapper>([&] { ++ran; }, "late"), "hub A", nullptr))
        << "a stopping pool takes nothing more into its lanes";
}

// Long scripts on more lanes than the lanes have turns, each line a few milliseconds: they
// take the turns in rotation, a script keeping its lane's place while it waits for its
// turn, and a job of an idle lane or of no lane runs meanwhile.
TEST_F(JobLanesTest, MoreBusyLanesThanTurnsAdvanceInTurnAndAnIdleLaneStillRuns) {
    constexpr std::uint64_t kWorkers = 2;
    TaskManager& pool = CreatePool(kWorkers);
    const int lanes = static_cast<int>(TaskManager::LaneTurns(kWorkers)) + 10;
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> lines(lanes);
    std::atomic<int> scripts{0};
    const auto script = [&](int lane) {
        return std::make_shared<JobWrapper>(
            [&, lane] {
                ++scripts;
                while (!stop) {
                    std::this_thread::sleep_for(2ms);
                    ++lines[lane];
                    ClientWork::GiveTurn();
                }
                --scripts;
            },
            "script");
    };
    for (int lane = 0; lane < lanes; ++lane)
        ASSERT_TRUE(TaskManager::Post(script(lane), "lane " + std::to_string(lane), nullptr));
    // Lane 0 holds two scripts; its third job waits for one of them to end.
    ASSERT_TRUE(TaskManager::Post(script(0), "lane 0", nullptr));
    std::atomic<bool> third{false};
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { third = true; }, "third"), "lane 0", nullptr));

    std::atomic<bool> idleLane{false}, noLane{false};
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { idleLane = true; }, "idle"), "idle", nullptr));
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { noLane = true; }, "plain"), "", nullptr));
    EXPECT_TRUE(Eventually([&] { return idleLane.load() && noLane.load(); }, Progress(20s)));
    // Every lane advances, those that found no turn at first too.
    EXPECT_TRUE(Eventually(
        [&] {
            for (const auto& count : lines)
                if (count.load() < 3) return false;
            return true;
        },
        Progress(20s)));
    EXPECT_GT(pool.WaitingForTurns(), 0u);
    EXPECT_FALSE(third.load()) << "a script waiting for its turn keeps its place in its lane";
    EXPECT_EQ(pool.WaitingInLanes(), 1u);

    // A stop lets every waiting script go on, to end at its next step.
    EXPECT_GE(pool.DropQueuedJobs(), 1u);
    EXPECT_TRUE(Eventually([&] { return pool.WaitingForTurns() == 0; }));
    stop = true;
    EXPECT_TRUE(Eventually([&] { return scripts.load() == 0 && pool.m_numRunningJobs.load() == 0; }, Progress(20s)));
    EXPECT_FALSE(third.load());
}

// More scripts than may hold threads waiting for their turn, each in a lane of its own:
// those past the most wait in their lanes without a thread, so that every script running
// can give its turn, an idle lane's job runs meanwhile, and those held back start as
// others end, go at once when their client leaves, and are dropped by a stop.
TEST_F(JobLanesTest, ScriptsPastTheMostThatMayWaitForTurnsWaitWithoutAThreadAndAnIdleLaneStillRuns) {
    constexpr std::uint64_t kWorkers = 2;
    TaskManager& pool = CreatePool(kWorkers);
    TimerManager::Create();
    constexpr std::size_t kMost = 256, kScripts = kMost + 40;
    std::vector<std::atomic<bool>> stop(kScripts);
    std::vector<std::atomic<int>> lines(kScripts);
    std::atomic<int> running{0}, most{0};
    // However the test ends, no script outlives what it counts in.
    struct StopAll {
        std::vector<std::atomic<bool>>& stop;
        const std::atomic<int>& running;
        ~StopAll() {
            for (auto& flag : stop) flag = true;
            Eventually([&] { return running.load() == 0; }, Progress(20s));
        }
    } stopAll{stop, running};
    const auto script = [&](std::size_t number) {
        return std::make_shared<JobWrapper>(
            [&, number] {
                const int now = ++running;
                for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
                }
                while (!stop[number]) {
                    std::this_thread::sleep_for(1ms);
                    ++lines[number];
                    ClientWork::GiveTurn();
                }
                --running;
            },
            "script");
    };
    for (std::size_t i = 0; i < kScripts; ++i)
        ASSERT_TRUE(TaskManager::Post(script(i), "lane " + std::to_string(i), nullptr, true));
    ASSERT_TRUE(Eventually([&] { return running.load() == static_cast<int>(kMost); }, Progress(20s)))
        << running.load();

    std::atomic<bool> idleLane{false};
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { idleLane = true; }, "idle"), "idle", nullptr));
    // Scripts that kept their turns would keep them until the test stops them.
    EXPECT_TRUE(Eventually([&] { return idleLane.load(); }, Progress(20s)));
    // Every script running advances: each gives its turn and gets it back.
    std::vector<int> before(kScripts);
    for (std::size_t i = 0; i < kScripts; ++i) before[i] = lines[i];
    EXPECT_TRUE(Eventually(
        [&] {
            for (std::size_t i = 0; i < kScripts; ++i)
                if (before[i] != 0 && lines[i] < before[i] + 3) return false;
            return true;
        },
        Progress(20s)));
    EXPECT_EQ(most.load(), static_cast<int>(kMost));
    EXPECT_LE(pool.WaitingForTurns(), kMost);
    EXPECT_EQ(pool.WaitingInLanes(), kScripts - kMost);

    // As scripts end, those held back start, each in its turn.
    std::size_t ended = 0;
    for (std::size_t i = 0; i < kScripts && ended < kScripts - kMost; ++i)
        if (lines[i] != 0) {
            stop[i] = true;
            ++ended;
        }
    EXPECT_TRUE(Eventually(
        [&] {
            for (std::size_t i = 0; i < kScripts; ++i)
                if (lines[i] == 0) return false;
            return true;
        },
        Progress(20s)));
    EXPECT_EQ(pool.WaitingInLanes(), 0u);
    EXPECT_LE(most.load(), static_cast<int>(kMost));

    // One held back whose client leaves goes at once; a stop drops another held back unrun.
    const auto left = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> leaver{false}, dropped{false};
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { leaver = true; }, "leaver"), "leaver", left, true));
    ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>([&] { dropped = true; }, "dropped"), "dropped", nullptr,
                                  true));
    EXPECT_EQ(pool.WaitingInLanes(), 2u);
    left->store(true);
    EXPECT_TRUE(Eventually([&] { return leaver.load(); }));
    EXPECT_GE(pool.DropQueuedJobs(), 1u);
    for (auto& flag : stop) flag = true;
    EXPECT_TRUE(Eventually([&] { return running.load() == 0 && pool.m_numRunningJobs.load() == 0; }, Progress(20s)));
    EXPECT_FALSE(dropped.load());
}

// Scripts hold what jobs of other lanes then wait for, and give their turns while they hold
// it, on more lanes than there are turns. The waiting jobs step aside from their turns
// while they wait, so that the scripts get theirs back and end, and then the waiting jobs run.
TEST_F(JobLanesTest, AJobWaitingForWhatAScriptWaitingForItsTurnHoldsLetsItsTurnGo) {
    constexpr std::uint64_t kWorkers = 2;
    TaskManager& pool = CreatePool(kWorkers);
    const std::size_t scripts = TaskManager::LaneTurns(kWorkers) + 10, waiters = 2 * scripts;
    std::vector<std::mutex> held(scripts);
    std::atomic<int> taken{0}, ended{0}, waited{0}, refused{0};
    for (std::size_t i = 0; i < scripts; ++i) {
        const auto script = [&, i] {
            const std::lock_guard lock(held[i]);
            ++taken;
            for (int step = 0; step < 300; ++step) {
                std::this_thread::sleep_for(1ms);
                ClientWork::GiveTurn();
            }
            ++ended;
        };
        ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>(script, "script"), "script " + std::to_string(i),
                                      nullptr, true));
    }
    ASSERT_TRUE(Eventually([&] { return taken.load() == static_cast<int>(scripts); }, Progress(20s)));
    for (std::size_t i = 0; i < waiters; ++i) {
        const auto waiter = [&, i] {
            std::unique_lock lock(held[i % scripts], std::try_to_lock);
            if (!lock) {
                const ClientWork::TurnAside aside;
                // Bounded, so that a failing test ends.
                const auto until = std::chrono::steady_clock::now() + Progress(20s);
                while (!lock.try_lock() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
                if (!lock) ++refused;
            }
            ++waited;
        };
        ASSERT_TRUE(TaskManager::Post(std::make_shared<JobWrapper>(waiter, "waiter"), "waiter " + std::to_string(i),
                                      nullptr));
    }
    EXPECT_TRUE(Eventually([&] { return waited.load() == static_cast<int>(waiters); }, Progress(30s))) << waited.load();
    EXPECT_EQ(ended.load(), static_cast<int>(scripts));
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(Eventually([&] { return pool.WaitingForTurns() == 0 && pool.m_numRunningJobs.load() == 0; }));
}

}  // namespace
