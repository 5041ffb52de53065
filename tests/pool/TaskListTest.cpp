#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "PoolTestSupport.h"
#include "qdrmlib/TaskList.h"

namespace {

using namespace qdrm::lib;
using namespace qdrm::test;

// Counts how many children run at once and in which order they started.
struct Tracker {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};

    void Enter(int child) {
        {
            std::lock_guard lock(mutex);
            order.push_back(child);
        }
        const int now = ++running;
        int seen = peak.load();
        while (seen < now && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void Leave() { --running; }
};

class TaskListTest : public PoolTest {};

TEST_F(TaskListTest, RunAndWaitForAllRunsTheChildrenTogether) {
    CreatePool(6);
    auto list = std::make_shared<TaskList>();
    std::atomic<int> arrived{0};
    std::atomic<int> metAll{0};
    for (int i = 0; i < 4; ++i)
        list->Add([&] {
            ++arrived;
            // Only children running at the same time can all meet here.
            if (Eventually([&] { return arrived.load() == 4; })) ++metAll;
        }, "child %d", i);
    list->RunAndWaitForAll();
    EXPECT_EQ(metAll.load(), 4);
    EXPECT_TRUE(list->IsFinished());
    EXPECT_EQ(Sink().Matching("TaskList: Complete, notifying").size(), 1u);
    EXPECT_EQ(Sink().Matching("TaskList: Completed 4 child Jobs").size(), 1u);

    // Run again: it waits for the new launch, not the counts of the last one.
    arrived = 0;
    metAll = 0;
    list->RunAndWaitForAll();
    EXPECT_EQ(metAll.load(), 4);
}

TEST_F(TaskListTest, RunSequentiallyWithOneWorkerRunsTheChildrenInAddingOrder) {
    CreatePool(8);
    auto list = std::make_shared<TaskList>();
    Tracker tracker;
    // Jobs made first and added in reverse, so that neither creation nor address order
    // matches the adding order.
    std::vector<std::shared_ptr<Job>> jobs;
    for (int i = 0; i < 6; ++i)
        jobs.push_back(std::make_shared<JobWrapper>([&tracker, i] {
            tracker.Enter(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            tracker.Leave();
        }, ("child " + std::to_string(i)).c_str()));
    for (int i = 5; i >= 0; --i) list->Add(jobs[static_cast<std::size_t>(i)]);
    list->RunSequentially(1);
    EXPECT_EQ(tracker.order, (std::vector<int>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(tracker.peak.load(), 1);
    EXPECT_TRUE(list->IsFinished());
    EXPECT_EQ(Sink().Matching("Running TaskList of 6 items as Queue on 1 workers - START").size(), 1u);
    EXPECT_EQ(Sink().Matching("Running TaskList of 6 items as Queue on 1 workers - END").size(), 1u);
    EXPECT_FALSE(Sink().Matching("Waiting for a worker to come free - Pending tasks: { JobWrapper child ").empty());
}

TEST_F(TaskListTest, RunSequentiallyRunsAFewAtATime) {
    CreatePool(8);
    auto list = std::make_shared<TaskList>();
    Tracker tracker;
    for (int i = 0; i < 8; ++i)
        list->Add([&tracker, i] {
            tracker.Enter(i);
            // Wait a little for a partner, so that two can be seen together.
            Eventually([&] { return tracker.running.load() >= 2; }, std::chrono::milliseconds(200));
            tracker.Leave();
        }, "pair %d", i);
    list->RunSequentially(2);
    EXPECT_EQ(tracker.order.size(), 8u);
    EXPECT_EQ(tracker.peak.load(), 2);
    EXPECT_TRUE(std::is_sorted(tracker.order.begin(), tracker.order.begin() + 2) ||
                std::is_sorted(tracker.order.rbegin() + 6, tracker.order.rend()));
}

TEST_F(TaskListTest, TheLimitFollowsTheIdleWorkers) {
    struct Case {
        std::uint64_t workers;
        std::size_t requested;
        const char* expected;
    };
    for (const Case& c : {Case{20, 4, "on 4 workers - START"}, Case{5, 4, "on 3 workers - START"},
                          Case{2, 4, "on 1 workers - START"}, Case{3, 4, "on 1 workers - START"}}) {
        Sink().Clear();
        CreatePool(c.workers);
        auto list = std::make_shared<TaskList>();
        list->Add([] {}, "only");
        list->RunSequentially(c.requested);
        EXPECT_EQ(Sink().Matching(c.expected).size(), 1u) << c.workers << " workers";
        DestroyAll();
    }
}

TEST_F(TaskListTest, AnEmptyListReturnsAtOnceAndLogsNothing) {
    CreatePool(2);
    auto list = std::make_shared<TaskList>();
    list->RunSequentially(4);
    EXPECT_TRUE(Sink().Matching("TaskList").empty());
}

TEST_F(TaskListTest, AHungChildIsReportedAndTheBatchAbortedInTime) {
    CreatePool(4);
    TaskList::TimeLimits limits;
    limits.report = std::chrono::milliseconds(100);
    limits.abort = std::chrono::milliseconds(300);
    auto list = std::make_shared<TaskList>(limits);
    Gate& gate = m_gate;
    std::atomic<int> quick{0};
    list->Add([&] { gate.Wait(); }, "hung");
    list->Add([&] { ++quick; }, "quick");
    list->Add([&] { ++quick; }, "never started");

    // Returns although the hung child is still running.
    list->RunSequentially(1);
    EXPECT_FALSE(gate.IsOpen());
    EXPECT_EQ(gate.m_waiting.load(), 1);
    EXPECT_EQ(quick.load(), 0) << "the limit of one worker is held by the hung child";

    const auto report = Sink().Matching("TaskList running for more than 30 seconds\nAll:\n    { JobWrapper hung }");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].type, logger::level::Warn);
    EXPECT_NE(report[0].message.find("Pending:\n    { JobWrapper quick }\n    { JobWrapper never started }"),
              std::string::npos)
        << report[0].message;
    EXPECT_NE(report[0].message.find("  Running:\n    { JobWrapper hung } - Running for "), std::string::npos);
    EXPECT_EQ(Sink().Matching("TaskList running for more than 60 seconds, aborting remaining jobs").size(), 1u);
    EXPECT_TRUE(list->IsFinished());
    gate.Open();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(quick.load(), 0) << "aborted children never run";
}

TEST_F(TaskListTest, AbortEndsAWaitForAll) {
    CreatePool(2);
    auto list = std::make_shared<TaskList>();
    Gate& gate = m_gate;
    list->Add([&] { gate.Wait(); }, "hung");
    std::thread aborter([&] {
        Eventually([&] { return gate.m_waiting.load() == 1; });
        list->abort();
    });
    list->RunAndWaitForAll();
    aborter.join();
    EXPECT_EQ(Sink().Matching("Aborting TaskList (0/1 completed)").size(), 1u);
    EXPECT_TRUE(list->IsFinished());
    gate.Open();
}

TEST_F(TaskListTest, AWorkerWaitingForItsChildrenCountsAsBlocked) {
    TaskManager& pool = CreatePool(1);
    std::atomic<int> children{0};
    std::atomic<bool> done{false};
    TaskManager::Add([&] {
        auto list = std::make_shared<TaskList>();
        for (int i = 0; i < 3; ++i) list->Add([&] { ++children; }, "child %d", i);
        list->RunAndWaitForAll();
        done = true;
    }, "parent");
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(children.load(), 3);
    EXPECT_EQ(Sink().Matching("Creating 4 temporary workers (1 waiting threads").size(), 1u);
    EXPECT_EQ(pool.m_numWaitingThreads.load(), 0u);
}

TEST_F(TaskListTest, AddingKeepsOneEntryPerJobAndNeedsASharedList) {
    CreatePool(1);
    auto list = std::make_shared<TaskList>();
    auto job = std::make_shared<JobWrapper>([] {}, "twice");
    list->Add(job);
    list->Add(job);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(job->m_taskList.lock(), list);
    list->clear();
    EXPECT_EQ(list->size(), 0u);

    TaskList unshared;
    EXPECT_THROW(unshared.Add([] {}, "orphan"), std::bad_weak_ptr);
}

TEST_F(TaskListTest, AChildThatThrowsStillCountsAsFinished) {
    CreatePool(2);
    auto list = std::make_shared<TaskList>();
    list->Add([] { throw std::runtime_error("child failed"); }, "thrower");
    list->Add([] {}, "fine");
    list->RunSequentially(2);
    EXPECT_TRUE(list->IsFinished());
    EXPECT_EQ(Sink().Matching("{ JobWrapper thrower } : child failed").size(), 1u);
}

}  // namespace
