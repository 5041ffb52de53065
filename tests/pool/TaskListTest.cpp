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

class TaskListTest : public PoolTest {
protected:
    // A second gate that, like the first, outlives the pool.
    Gate m_held;
};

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
    EXPECT_EQ(tracker.peak.load(), 2);
    std::vector<int> each = tracker.order;
    std::sort(each.begin(), each.end());
    EXPECT_EQ(each, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "each child ran once";
    // Started in adding order: child k is queued only once k-1 children have finished,
    // so with two at a time it can enter at most one place early.
    for (std::size_t place = 0; place < tracker.order.size(); ++place)
        EXPECT_LE(static_cast<std::size_t>(tracker.order[place]), place + 1) << "entered " << place;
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

// Runs `run` on a thread of its own and joins it; false when it did not end within the
// limit (the pool is then shut down, which ends every wait of a task list).
bool ListRunEndsWithin(const std::function<void()>& run, std::chrono::milliseconds limit = 10s) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        run();
        done = true;
    });
    const bool ended = Eventually([&] { return done.load(); }, limit);
    if (!ended) TaskManager::Destroy();
    runner.join();
    return ended;
}

// Children that count their runs.
struct CountedChildren {
    explicit CountedChildren(TaskList& list, int count) : runs(static_cast<std::size_t>(count)) {
        for (int i = 0; i < count; ++i)
            list.Add([this, i] { ++runs[static_cast<std::size_t>(i)]; }, "counted %d", i);
    }
    std::vector<int> Runs() const {
        std::vector<int> copy;
        for (const auto& count : runs) copy.push_back(count.load());
        return copy;
    }
    std::vector<std::atomic<int>> runs;
};

// An aborted list launched again runs its children again, whether the pool has already
// dropped their aborted jobs or still holds them.
TEST_F(TaskListTest, AListRunAgainAfterAnAbortRunsEachChildOnce) {
    TaskManager& pool = CreatePool(1);
    auto list = std::make_shared<TaskList>();
    CountedChildren children(*list, 2);

    // Queued behind a job that holds the only worker, then aborted: the pool drops them.
    Gate first;
    TaskManager::Add([&] { first.Wait(); }, "blocker");
    ASSERT_TRUE(Eventually([&] { return first.m_waiting.load() == 1; }));
    list->RunAll();
    list->abort();
    first.Open();
    ASSERT_TRUE(Eventually([&] { return pool.m_numPendingJobs.load() == 0 && pool.m_numRunningJobs.load() == 0; }));
    EXPECT_EQ(children.Runs(), (std::vector<int>{0, 0}));
    ASSERT_TRUE(ListRunEndsWithin([&] { list->RunAndWaitForAll(); })) << "the run after the abort waits for ever";
    EXPECT_EQ(children.Runs(), (std::vector<int>{1, 1}));
    EXPECT_TRUE(list->IsFinished());

    // Aborted and launched again while the aborted jobs still wait in the queue: each
    // child runs once more, not twice.
    Gate second;
    TaskManager::Add([&] { second.Wait(); }, "blocker");
    ASSERT_TRUE(Eventually([&] { return second.m_waiting.load() == 1; }));
    list->RunAll();
    list->abort();
    Sink().Clear();
    std::thread opener([&] {
        // Opened once the list has been launched again.
        Eventually([&] { return !Sink().Matching("TaskList: Waiting for 2 child Jobs").empty(); });
        second.Open();
    });
    const bool ended = ListRunEndsWithin([&] { list->RunAndWaitForAll(); });
    opener.join();
    ASSERT_TRUE(ended) << "the run after the abort waits for ever";
    ASSERT_TRUE(Eventually([&] { return pool.m_numPendingJobs.load() == 0 && pool.m_numRunningJobs.load() == 0; }));
    EXPECT_EQ(children.Runs(), (std::vector<int>{2, 2}));
}

// A child still running when its aborted list is launched again runs once more for the
// new launch, after the run it is in has ended, never beside it.
TEST_F(TaskListTest, AChildStillRunningWhenItsListIsLaunchedAgainRunsAgainAfterwards) {
    CreatePool(4);
    auto list = std::make_shared<TaskList>();
    Gate& gate = m_gate;
    auto tracker = std::make_shared<Tracker>();
    list->Add([tracker, &gate] {
        tracker->Enter(0);
        gate.Wait();
        tracker->Leave();
    }, "slow");
    list->RunAll();
    ASSERT_TRUE(Eventually([&] { return gate.m_waiting.load() == 1; }));
    list->abort();
    Sink().Clear();
    std::thread opener([&] {
        Eventually([&] { return !Sink().Matching("TaskList: Waiting for 1 child Jobs").empty(); });
        gate.Open();
    });
    const bool ended = ListRunEndsWithin([&] { list->RunAndWaitForAll(); });
    opener.join();
    ASSERT_TRUE(ended);
    std::lock_guard lock(tracker->mutex);
    EXPECT_EQ(tracker->order.size(), 2u) << "the new launch got no run of its own";
    EXPECT_EQ(tracker->peak.load(), 1);
}

// Aborting a queued run ends it, and a child added again afterwards runs in the next one.
TEST_F(TaskListTest, AChildAddedAgainAfterAnAbortRunsInTheNextQueuedRun) {
    CreatePool(4);
    auto list = std::make_shared<TaskList>();
    Gate& hung = m_gate;
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto child = std::make_shared<JobWrapper>([runs] { ++*runs; }, "again");
    list->Add([&hung] { hung.Wait(); }, "hung");
    list->Add(child);

    std::thread aborter([&] {
        Eventually([&] { return hung.m_waiting.load() == 1; });
        list->abort();  // while the run waits for its one place to come free
    });
    const bool aborted = ListRunEndsWithin([&] { list->RunSequentially(1); });
    aborter.join();
    ASSERT_TRUE(aborted) << "the queued run goes on after its abort";
    EXPECT_EQ(runs->load(), 0);

    list->Add(child);
    ASSERT_TRUE(ListRunEndsWithin([&] { list->RunSequentially(1); })) << "the child added again never reports";
    EXPECT_EQ(runs->load(), 1);
    EXPECT_TRUE(list->IsFinished());
    hung.Open();
}

// A child of an earlier, aborted run that finishes late frees no place in the current
// queued run.
TEST_F(TaskListTest, AChildOfAnEarlierRunFreesNoPlaceInTheCurrentOne) {
    CreatePool(6);
    auto list = std::make_shared<TaskList>();
    auto tracker = std::make_shared<Tracker>();
    Gate& hung = m_gate;
    Gate& held = m_held;
    auto first = std::make_shared<JobWrapper>([tracker, &held] {
        tracker->Enter(1);
        held.Wait();
        tracker->Leave();
    }, "held");
    auto second = std::make_shared<JobWrapper>([tracker] {
        tracker->Enter(2);
        tracker->Leave();
    }, "last");
    list->Add([&hung] { hung.Wait(); }, "hung");
    list->Add(first);
    list->Add(second);

    // The first run: the hung child takes the one place, then the batch is aborted.
    std::thread aborter([&] {
        Eventually([&] { return hung.m_waiting.load() == 1; });
        list->abort();
    });
    const bool aborted = ListRunEndsWithin([&] { list->RunSequentially(1); });
    aborter.join();
    ASSERT_TRUE(aborted);

    // The second run of the other two, one at a time, while the hung child still runs.
    list->Add(first);
    list->Add(second);
    Sink().Clear();
    std::atomic<bool> done{false};
    std::thread run([&] {
        list->RunSequentially(1);
        done = true;
    });
    EXPECT_TRUE(Eventually([&] { return held.m_waiting.load() == 1; }));
    hung.Open();  // the hung child finishes and reports to the list now
    EXPECT_TRUE(Eventually([&] { return !Sink().Matching("{ JobWrapper hung } finished after its run was aborted").empty(); }));
    EXPECT_FALSE(Eventually([&] { return tracker->peak.load() >= 2; }, 1s)) << "the late report freed a place";
    held.Open();
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    if (!done) TaskManager::Destroy();
    run.join();
    EXPECT_EQ(tracker->peak.load(), 1);
    std::lock_guard lock(tracker->mutex);
    EXPECT_EQ(tracker->order, (std::vector<int>{1, 2}));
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

// A lab's tree announces a thousand nodes through one queued run: each child that
// finishes must start the next at once, not at the run's next look.
TEST_F(TaskListTest, AFinishedChildStartsTheNextWithoutWaitingForAPoll) {
    CreatePool(4);
    TaskList::TimeLimits limits;
    limits.poll = std::chrono::hours(1);
    auto list = std::make_shared<TaskList>(limits);
    CountedChildren children(*list, 20);
    std::atomic<bool> done{false};
    std::thread runner([&] {
        list->RunSequentially(1);
        done = true;
    });
    const bool ended = Eventually([&] { return done.load(); }, 10s);
    if (!ended) list->abort();  // wakes the run, which would otherwise wait for its hour
    runner.join();
    ASSERT_TRUE(ended) << "the run waited for its poll";
    EXPECT_EQ(children.Runs(), std::vector<int>(20, 1));
}

}  // namespace
