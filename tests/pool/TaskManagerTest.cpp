#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PoolTestSupport.h"
#include "StderrAppender.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/SystemInfo.h"
#include "qdrmlib/TaskList.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmlib/WaitSignal.h"

namespace {

using namespace qdrm::lib;
using namespace qdrm::test;

// Kernel names of this process's threads.
std::vector<std::string> KernelThreadNames() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// The pool workers of this process (by kernel name) that sleep without a time limit: blocked
// in a futex wait whose time-out is none.
int WorkersAsleepWithoutATimer() {
    int asleep = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return asleep;
    while (dirent* entry = ::readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        if (entry->d_name[0] == '.' || !std::getline(std::ifstream(task + "/comm"), name) || name != "qdrm:TaskManage")
            continue;
        // The system call's number and arguments; the fourth argument of a futex wait is its time-out.
        std::ifstream syscall(task + "/syscall");
        long number = -1;
        std::string address, operation, value, timeout;
        asleep += syscall >> number >> address >> operation >> value >> timeout && number == SYS_futex && timeout == "0x0";
    }
    ::closedir(dir);
    return asleep;
}

// A job the test can look at and abort.
class CountingJob : public Job {
public:
    void run() override { ++m_runs; }
    std::atomic<int> m_runs{0};
};

class TaskManagerTest : public PoolTest {};

TEST_F(TaskManagerTest, WorkersAreNamedAndNumberedAndJobsRenameThemWhileRunning) {
    TaskManager& pool = CreatePool(3);
    int kernelNamed = 0;
    for (const std::string& name : KernelThreadNames()) kernelNamed += name == "qdrm:TaskManage";
    EXPECT_EQ(kernelNamed, 3);
    EXPECT_FALSE(TaskManager::IsTaskManagerThread());
    EXPECT_EQ(TaskManager::GetTaskManagerThreadID(), 0);

    std::vector<TaskManager::RunningJobInfo> idle;
    pool.GetRunningTaskInfo(idle);
    EXPECT_TRUE(idle.empty());

    struct Seen {
        std::string nameInJob;
        int worker = 0;
        bool onWorker = false;
        pthread_t thread{};
        std::vector<TaskManager::RunningJobInfo> running;
    } seen;
    std::atomic<bool> done{false};
    TaskManager::Add(
        [&] {
            seen.nameInJob = GetThreadName(pthread_self(), false).str();
            seen.worker = TaskManager::GetTaskManagerThreadID();
            seen.onWorker = TaskManager::IsTaskManagerThread();
            seen.thread = pthread_self();
            TaskManager::Instance()->GetRunningTaskInfo(seen.running);
            done = true;
        },
        "Named %d", 7);
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_TRUE(seen.onWorker);
    EXPECT_GE(seen.worker, 1);
    EXPECT_LE(seen.worker, 3);
    ASSERT_EQ(seen.running.size(), 1u);
    const TaskManager::RunningJobInfo& info = seen.running[0];
    EXPECT_EQ(info.workerNumber, seen.worker);
    EXPECT_EQ(info.name, "{ JobWrapper Named 7 }");
    EXPECT_EQ(seen.nameInJob, "TaskManager:" + std::to_string(seen.worker) + ":" + std::to_string(info.jobID));
    // Back to the worker's own name once the job is over.
    EXPECT_TRUE(Eventually([&] {
        return GetThreadName(seen.thread, false) == "TaskManager:" + std::to_string(seen.worker);
    }));
    EXPECT_TRUE(Eventually([&] { return pool.m_numRunningJobs.load() == 0; }));
    EXPECT_EQ(pool.m_maxRunningJobs.load(), 1u);
    EXPECT_EQ(pool.m_numPendingJobs.load(), 0u);
    EXPECT_EQ(pool.m_maxPendingJobs.load(), 1u);
}

TEST_F(TaskManagerTest, TheFirstIdIsOneAndTimersDrawFromTheSameSequence) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // A fresh process, so that no other test has drawn ids yet.
    EXPECT_EXIT(
        {
            TaskManager::Create(1, FastTiming());
            TimerManager::Create();
            std::atomic<int> runs{0};
            TaskManager::Add([&] { ++runs; }, "first");
            TimerHandle timer = TimerManager::Add(1h, [] {}, "timer");
            TaskManager::Add([&] { ++runs; }, "third");
            const bool ran = Eventually([&] { return runs.load() == 2; });
            const bool logged = !Sink().Matching("TaskManager::Add : Job 1 = { JobWrapper first }").empty() &&
                                !Sink().Matching("TaskManager::Add : Job 3 = { JobWrapper third }").empty();
            DestroyAll();
            std::_Exit(ran && logged && timer->m_jobID == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TaskManagerTest, AJobThatThrowsIsLoggedAndTheWorkerCarriesOn) {
    CreatePool(1);
    std::atomic<int> after{0};
    TaskManager::Add([] { throw std::runtime_error("bad input"); }, "thrower");
    TaskManager::Add(std::function<void()>{}, "empty");
    TaskManager::Add([&] { ++after; }, "after");
    ASSERT_TRUE(Eventually([&] { return after.load() == 1; }));
    // A worker starved on a loaded machine gets temporary ones beside it (the watchdog's
    // kick), which may run "after" before the others' errors are logged.
    EXPECT_TRUE(Eventually([&] {
        return !Sink().Matching("{ JobWrapper thrower } : bad input").empty() &&
               !Sink().Matching("{ JobWrapper empty } : bad_function_call").empty();
    }));
    const auto thrown = Sink().Matching("{ JobWrapper thrower } : bad input");
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(thrown[0].type, logger::level::Error);
    EXPECT_NE(thrown[0].message.find("Exception in task "), std::string::npos);
    EXPECT_EQ(Sink().Matching("{ JobWrapper empty } : bad_function_call").size(), 1u);
}

// Jobs posted while a woken worker has not yet taken its first find it counted as looking
// and wake nobody: the worker that takes one while more wait, with nobody looking, wakes
// another for them, or they would wait for its job's end.
// A job's name is often made from outside text (a device's strings): whichever way it is
// named, every line of the pool quotes it with control bytes escaped and cut.
TEST(JobNames, OutsideTextInANameIsKeptEscapedAndCut) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain name", "plain name"},
        {"\x1B]2;PWNED\a\x1B[2J", "\\e]2;PWNED\\x07\\e[2J"},
        {"DEL\x7F C1\xC2\x9B raw\x9B", "DEL\\x7F C1\\x9B raw\\x9B"},
        {"line\r\nforged", "line\\r\\nforged"},
    };
    for (const auto& c : cases) {
        JobText text;
        EXPECT_EQ(std::string(JobWrapper([] {}, c.text.c_str()).ToString(text)), "{ JobWrapper " + c.shown + " }");
        EXPECT_EQ(std::string(std::make_shared<JobWrapper>([] {}, c.text.c_str())->m_debugName.c_str()), c.shown);
    }
    // Through the pool's printf form, as the hub and the cloud name their jobs.
    const auto formatted = [](const char* format, ...) {
        va_list args;
        va_start(args, format);
        JobWrapper job([] {}, format, args);
        va_end(args);
        return std::string(job.m_debugName.c_str());
    };
    EXPECT_EQ(formatted("Cloud ATTACHED: %s (%s)", "\x1B[31mDrive", "SN\x07"), "Cloud ATTACHED: \\e[31mDrive (SN\\x07)");
    const std::string named = formatted("Device(%s)", std::string(5000, '\x1B').c_str());
    EXPECT_LT(named.size(), 4 * kMaxLogQuote);
    EXPECT_EQ(named.find('\x1B'), std::string::npos);
}

TEST_F(TaskManagerTest, AWorkerThatTakesAJobWhileMoreWaitAndNobodyLooksWakesAnother) {
    CreatePool(3);
    // Nothing but the hand-off may wake a worker for the waiting job: no kick.
    Watchdog::Instance()->Stop();
    ASSERT_TRUE(Eventually([] { return WorkersAsleepWithoutATimer() == 3; }));
    Gate& gate = m_gate;
    // The poster's worker is busy and the two others asleep: the first post wakes one, and
    // the second finds it looking.
    TaskManager::Add(
        [&gate] {
            TaskManager::Add([&gate] { gate.Wait(); }, "first");
            TaskManager::Add([&gate] { gate.Wait(); }, "second");
            gate.Wait();
        },
        "poster");
    EXPECT_TRUE(Eventually([&] { return gate.m_waiting.load() == 3; }, 5s)) << gate.m_waiting.load() << " at the gate";
    gate.Open();
}

// What the crash handler does on a crash inside a job: return to the job's recovery point.
void JumpToRecoveryPoint(int) {
    if (tl_jmpBufData) siglongjmp(*tl_jmpBufData, 1);
    std::_Exit(3);
}

TEST_F(TaskManagerTest, ACrashInsideAJobAbandonsOnlyThatJob) {
    struct sigaction action {}, previous{};
    action.sa_handler = JumpToRecoveryPoint;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    CreatePool(1);
    std::atomic<int> reached{0};
    TaskManager::Add(
        [&] {
            reached = 1;
            ::raise(SIGUSR1);
            reached = 2;
        },
        "crasher");
    std::atomic<bool> after{false};
    TaskManager::Add([&] { after = true; }, "after");
    ASSERT_TRUE(Eventually([&] { return after.load(); }));
    EXPECT_EQ(reached.load(), 1);
    const auto lines = Sink().Matching("SEH Exception in task ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("{ JobWrapper crasher }"), std::string::npos);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(TaskManagerTest, AJobAbortedWhileQueuedIsDroppedSilently) {
    TaskManager& pool = CreatePool(1);
    Gate& gate = m_gate;
    TaskManager::Add([&] { gate.Wait(); }, "blocker");
    ASSERT_TRUE(Eventually([&] { return gate.m_waiting.load() == 1; }));
    auto job = std::make_shared<CountingJob>();
    pool.AddImpl(job);
    EXPECT_EQ(pool.m_numPendingJobs.load(), 1u);
    job->abort();
    std::atomic<bool> after{false};
    TaskManager::Add([&] { after = true; }, "after");
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return after.load(); }));
    EXPECT_EQ(job->m_runs.load(), 0);
    EXPECT_EQ(pool.m_numPendingJobs.load(), 0u);
    for (const auto& line : Sink().Matching("Job START"))
        EXPECT_EQ(line.message.find("{ Job 0x"), std::string::npos) << "a dropped job never starts";
}

TEST_F(TaskManagerTest, LogLinesShowTheBusyWorkersBar) {
    CreatePool(2);
    std::atomic<bool> done{false};
    TaskManager::Add(
        [&] {
            QDRM_LOG_INFO("inside the job");
            done = true;
        },
        "bar");
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    const auto lines = Sink().Matching("inside the job");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].line.find("[# ][INFO]"), std::string::npos) << lines[0].line;
}

TEST_F(TaskManagerTest, WorkersBlockedInTheWaitingProtocolGetTemporaryWorkers) {
    TaskManager& pool = CreatePool(2);
    EXPECT_FALSE(pool.IncrementWaitingThreads()) << "the main thread never counts as waiting";
    EXPECT_EQ(pool.m_numWaitingThreads.load(), 0u);

    std::atomic<bool> release{false};
    WaitSignal released;
    std::atomic<int> finished{0};
    auto blocker = [&] {
        TaskManager::WaitUntilCondition(released, [&] { return release.load(); }, "release", 20s);
        ++finished;
    };
    for (int i = 0; i < 2; ++i) TaskManager::Add(blocker, "blocker %d", i);
    ASSERT_TRUE(Eventually([&] { return pool.m_numTempThreads.load() == 4; }));
    EXPECT_EQ(Sink().Matching("Creating 4 temporary workers (2 waiting threads, 2 running jobs").size(), 1u);

    // Temporary workers continue the numbering and run new jobs.
    std::atomic<int> worker{0};
    TaskManager::Add([&] { worker = TaskManager::GetTaskManagerThreadID(); }, "on a temporary worker");
    ASSERT_TRUE(Eventually([&] { return worker.load() != 0; }));
    EXPECT_GE(worker.load(), 3);
    EXPECT_LE(worker.load(), 6);

    // Every worker blocked again: 4 more.
    for (int i = 0; i < 4; ++i) TaskManager::Add(blocker, "blocker %d", i + 2);
    ASSERT_TRUE(Eventually([&] { return pool.m_numTempThreads.load() == 8; }));
    EXPECT_EQ(pool.m_maxWaitingThreads.load(), 6u);

    release = true;
    released.Notify();
    ASSERT_TRUE(Eventually([&] { return finished.load() == 6; }));
    // Once fewer jobs run than there are permanent workers, the temporary ones end.
    ASSERT_TRUE(Eventually([&] { return pool.m_numTempThreads.load() == 0; }));
    EXPECT_EQ(pool.m_numRunningThreads.load(), 2u);
    EXPECT_EQ(pool.m_maxTempThreads.load(), 8u);
    EXPECT_EQ(pool.m_numWaitingThreads.load(), 0u);
    EXPECT_TRUE(Eventually([&] { return Sink().Matching("Cleaning up temporary worker ").size() == 8u; }));
}

// A temporary worker the system refuses to start is logged; the worker that asked for it
// waits on, and counts as waiting only while it waits.
TEST_F(TaskManagerTest, ARefusedTemporaryWorkerLeavesTheWaitingCountRight) {
    TaskManager& pool = CreatePool(1);
    struct Wait {
        std::atomic<bool> release{false};
        WaitSignal released;
        std::atomic<int> answer{-1};
    };
    auto wait = std::make_shared<Wait>();
    {
        RefusedThreads refused;
        ASSERT_TRUE(RefusedThreads::Refused());
        TaskManager::Add([wait] {
            wait->answer =
                TaskManager::WaitUntilCondition(wait->released, [wait] { return wait->release.load(); }, "release", 20s);
        }, "waits while no thread can start");
        ASSERT_TRUE(Eventually([&] { return !Sink().Matching("Could not start a temporary worker").empty(); }))
            << "the refusal is not reported";
    }
    EXPECT_EQ(pool.m_numWaitingThreads.load(), 1u);
    wait->release = true;
    wait->released.Notify();
    ASSERT_TRUE(Eventually([&] { return wait->answer.load() != -1; }));
    EXPECT_EQ(wait->answer.load(), 1) << "the wait was cut short";
    EXPECT_EQ(pool.m_numWaitingThreads.load(), 0u) << "still counted as waiting after its wait";
    EXPECT_EQ(pool.m_numTempThreads.load(), 0u);
}

TEST_F(TaskManagerTest, WaitUntilCondition) {
    CreatePool(1);
    WaitSignal changed;
    EXPECT_TRUE(TaskManager::WaitUntilCondition(changed, [] { return true; }, "already", 1s));
    EXPECT_TRUE(Sink().Matching("for already").empty()) << "an immediate answer logs nothing";

    std::atomic<int> looks{0};
    EXPECT_FALSE(TaskManager::WaitUntilCondition(changed, [&] { return ++looks, false; }, "never", 0ns));
    EXPECT_EQ(Sink().Matching("Gave up waiting for never after ").size(), 1u);

    // Nothing notifies: the condition is asked at the start and once the time is out,
    // not over and over meanwhile.
    looks = 0;
    EXPECT_FALSE(TaskManager::WaitUntilCondition(changed, [&] { return ++looks, false; }, "unnotified", 300ms));
    EXPECT_LE(looks.load(), 3) << "the wait polls its condition";

    // A change notified from another thread ends the wait long before its limit.
    std::atomic<bool> ready{false};
    std::thread changer([&] {
        std::this_thread::sleep_for(50ms);
        ready = true;
        changed.Notify();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(TaskManager::WaitUntilCondition(changed, [&] { return ready.load(); }, "later", 60s));
    changer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the notify did not end the wait";
    EXPECT_EQ(Sink().Matching("Waited for later for ").size(), 1u);

    // A condition that turns true by time alone is asked again when it says.
    const auto due = std::chrono::steady_clock::now() + 100ms;
    EXPECT_TRUE(TaskManager::WaitUntilCondition(
        changed, [&] { return std::chrono::steady_clock::now() >= due; }, "due", 60s, [&] { return due; }));
    EXPECT_LT(std::chrono::steady_clock::now() - due, 30s);

    TaskManager::m_shuttingDown = true;
    EXPECT_FALSE(TaskManager::WaitUntilCondition(changed, [] { return true; }, "shutting down", 10s));
    TaskManager::m_shuttingDown = false;
}

// The stop ends a wait under way on any signal, and a part's change wakes a wait on the
// whole it is relayed to.
TEST_F(TaskManagerTest, TheStopAndARelayedChangeEndAWait) {
    TaskManager& pool = CreatePool(1);
    WaitSignal whole;
    {
        WaitSignal part;
        const WaitSignal::Relay relay(part, whole);
        std::atomic<bool> partChanged{false};
        std::atomic<int> answer{-1};
        std::thread waiter(
            [&] { answer = TaskManager::WaitUntilCondition(whole, [&] { return partChanged.load(); }, "part", 60s); });
        std::this_thread::sleep_for(50ms);
        const auto changedAt = std::chrono::steady_clock::now();
        partChanged = true;
        part.Notify();
        waiter.join();
        EXPECT_EQ(answer.load(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 30s) << "the part's change did not wake the wait";
    }
    std::atomic<int> stopped{-1};
    std::thread waiter([&] { stopped = TaskManager::WaitUntilCondition(whole, [] { return false; }, "stop", 60s); });
    std::this_thread::sleep_for(50ms);
    const auto stoppedAt = std::chrono::steady_clock::now();
    pool.Shutdown();
    waiter.join();
    EXPECT_EQ(stopped.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 30s) << "the stop did not end the wait";
}

// Idle workers cost nothing while no job comes: they sleep until one is posted. One that
// ends a job looks at the queue for a short while before it sleeps, as jobs come in runs,
// but only a few do so at once.
TEST_F(TaskManagerTest, IdleWorkersSleepWithoutATimerAndFewLookForTheNextJob) {
    TaskManager& pool = CreatePool(8);
    EXPECT_TRUE(Eventually([] { return WorkersAsleepWithoutATimer() == 8; })) << WorkersAsleepWithoutATimer();
    EXPECT_EQ(pool.m_maxLookingThreads.load(), 0u) << "a worker looked at the queue before any job";

    logger::default_logger()->SetSectionLevels({{"*", logger::level::All}, {"lib.task", logger::level::Info}});
    struct Restore {
        ~Restore() { logger::default_logger()->SetSectionLevels({{"*", logger::level::All}}); }
    } restore;
    constexpr int kPosters = 4, kJobsEach = 2000;
    std::atomic<int> runs{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&] {
            for (int i = 0; i < kJobsEach; ++i) TaskManager::Add([&runs] { ++runs; }, "in a run %d", i);
        });
    for (auto& t : posters) t.join();
    ASSERT_TRUE(Eventually([&] { return runs.load() == kPosters * kJobsEach; }, 60s));
    EXPECT_GE(pool.m_maxLookingThreads.load(), 1u) << "no worker looked for the next job of a run";
    EXPECT_LE(pool.m_maxLookingThreads.load(), TaskManager::kMaxLookingWorkers);
    EXPECT_TRUE(Eventually([] { return WorkersAsleepWithoutATimer() == 8; })) << WorkersAsleepWithoutATimer();
}

// With no timed wake to fall back on, a job posted while the workers sleep (or are about
// to) runs at once, and a stop ends the sleeping workers.
TEST_F(TaskManagerTest, SleepingWorkersWakeForEachJobAndForTheStop) {
    TaskManager::Timing timing;
    timing.idleWait = 1h;
    timing.shutdownWait = 60s;
    TaskManager& pool = CreatePool(4, timing);
    std::atomic<int> runs{0};
    for (int i = 1; i <= 200; ++i) {
        ASSERT_TRUE(Eventually([&] { return pool.m_numLookingThreads.load() == 0 && pool.m_numRunningJobs.load() == 0; }));
        TaskManager::Add([&runs] { ++runs; }, "posted to sleepers %d", i);
        ASSERT_TRUE(Eventually([&] { return runs.load() == i; })) << "job " << i << " waited for a timed wake";
    }
    pool.Shutdown();
    EXPECT_EQ(pool.m_numRunningThreads.load(), 0u);
    EXPECT_TRUE(Sink().Matching("Destroying TaskManager with").empty());
}

TEST_F(TaskManagerTest, ShutdownStopsThePoolOnce) {
    TaskManager& pool = CreatePool(2);
    std::atomic<int> runs{0};
    TaskManager::Add([&] { ++runs; }, "before");
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    pool.Shutdown();
    EXPECT_TRUE(TaskManager::IsShuttingDown());
    EXPECT_EQ(pool.m_numRunningThreads.load(), 0u);
    pool.Shutdown();  // a second call does nothing

    const std::uint64_t nextId = JobPackage::m_nextJobID.load();
    TaskManager::Add([&] { ++runs; }, "ignored");
    EXPECT_EQ(JobPackage::m_nextJobID.load(), nextId) << "posting while shutting down takes no id";
    EXPECT_EQ(pool.m_numPendingJobs.load(), 0u);

    TaskManager::Destroy();
    // A new pool clears the process-wide flag.
    CreatePool(1);
    EXPECT_FALSE(TaskManager::IsShuttingDown());
    TaskManager::Add([&] { ++runs; }, "after");
    EXPECT_TRUE(Eventually([&] { return runs.load() == 2; }));
}

TEST_F(TaskManagerTest, ShutdownOnAWorkerIsFatal) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            StderrAppender::Install(logger::level::Assert);
            CreatePool(1);
            TaskManager::Add([] { TaskManager::Instance()->Shutdown(); }, "shutdown from inside");
            std::this_thread::sleep_for(10s);
        },
        "Assertion failed: !IsTaskManagerThread\\(\\)");
}

// A job that ignores the request to stop until the test lets it go.
class StubbornJob : public Job {
public:
    explicit StubbornJob(Gate& gate) : m_gate(gate) {}
    void run() override {
        m_started = true;
        m_gate.Wait();
        m_sawAbort = m_aborted.load();
    }
    Gate& m_gate;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_sawAbort{false};
};

TEST_F(TaskManagerTest, AWorkerStillRunningAfterTheShutdownWaitOutlivesThePool) {
    TaskManager::Timing timing = FastTiming();
    timing.shutdownWait = 200ms;
    TaskManager& pool = CreatePool(2, timing);
    Gate& gate = m_gate;
    auto job = std::make_shared<StubbornJob>(gate);
    std::weak_ptr<Job> watch = job;
    pool.AddImpl(std::move(job));
    ASSERT_TRUE(Eventually([&] { return gate.m_waiting.load() == 1; }));

    TaskManager::Destroy();
    EXPECT_EQ(Sink().Matching("Running TaskManager::Shutdown while there are 0 pending jobs and 1 running jobs").size(),
              1u);
    EXPECT_EQ(Sink().Matching("Destroying TaskManager with 1 running workers").size(), 1u);

    // The worker finishes its job and its bookkeeping on state that outlived the pool (the
    // other worker said it stopped at the shutdown: two lines, or the program could end while
    // this one still logs).
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return watch.expired(); }));
    ASSERT_TRUE(Eventually([&] { return Sink().Matching("Stopping TaskManager worker").size() >= 2; }));
}

TEST_F(TaskManagerTest, ManyPostersManyJobsEachRunOnce) {
    // Debug lines of every job would only slow this down.
    logger::default_logger()->SetSectionLevels({{"*", logger::level::All}, {"lib.task", logger::level::Info}});
    struct Restore {
        ~Restore() { logger::default_logger()->SetSectionLevels({{"*", logger::level::All}}); }
    } restore;
    TaskManager& pool = CreatePool(4);
    constexpr int kPosters = 4, kJobsEach = 5000;
    std::vector<std::atomic<int>> runs(kPosters * kJobsEach);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kJobsEach; ++i) {
                const int slot = p * kJobsEach + i;
                TaskManager::Add([&runs, slot] { ++runs[slot]; }, "job %d", slot);
            }
        });
    for (auto& t : posters) t.join();
    // Every job ran: the pool's counts alone could both read 0 while a worker has taken the
    // last job and not yet started it.
    ASSERT_TRUE(Eventually(
        [&] { return std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r.load() != 0; }); },
        60s));
    // And nothing is left to run, so that a job run twice shows too.
    ASSERT_TRUE(Eventually([&] { return pool.m_numPendingJobs.load() == 0 && pool.m_numRunningJobs.load() == 0; },
                           60s));
    int wrong = 0;
    for (auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
}

// Threads that are not workers (the main loop, network threads, tests) post jobs and ask
// whether the pool stops while the pool is destroyed and made anew; none of them may
// touch a pool that is gone.
TEST_F(TaskManagerTest, PostersOnOtherThreadsNeverTouchADestroyedPool) {
    logger::default_logger()->SetSectionLevels({{"*", logger::level::All}, {"lib.task", logger::level::Info}});
    struct Restore {
        ~Restore() { logger::default_logger()->SetSectionLevels({{"*", logger::level::All}}); }
    } restore;
    CreatePool(2);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> posted{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p)
        posters.emplace_back([&] {
            while (!stop.load()) {
                if (!TaskManager::IsShuttingDown()) ++posted;
                TaskManager::Add([] {}, "posted from outside");
                TaskManager::WaitingScope waiting;
                // Paced, so that the queue each Destroy drains stays short on a loaded machine.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (int round = 0; round < 20; ++round) {
        const std::uint64_t before = posted.load();
        ASSERT_TRUE(Eventually([&] { return posted.load() > before + 10; }));
        TaskManager::Destroy();
        CreatePool(2);
    }
    stop.store(true);
    for (auto& t : posters) t.join();
}

TEST(SystemInfo, TimeSinceBootMatchesTheKernelUptime) {
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    const double seconds = SystemInfo::GetTimeSinceBoot().count() / 1e6;
    EXPECT_GT(seconds, 0);
    EXPECT_NEAR(seconds, uptime, 5.0);
}

}  // namespace
