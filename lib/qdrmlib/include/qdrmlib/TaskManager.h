#pragma once
// The process-wide pool of worker threads that runs named jobs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "qdrmlib/Job.h"
#include "qdrmlib/Singleton.h"
#include "qdrmlib/WaitSignal.h"

namespace qdrm::lib {

class TimerHandleBase;

namespace detail {
class TaskManagerCore;
}

// One worker thread of the pool (defined with the pool's shared state).
struct ThreadListObject;

// The pool's counters with their high-water marks, read without a lock by the
// status console and the API's validation answer.
struct TaskManagerCounters {
    std::atomic<std::uint64_t> m_numTempThreads{0}, m_maxTempThreads{0};
    std::atomic<std::uint64_t> m_numRunningThreads{0}, m_maxRunningThreads{0};
    std::atomic<std::uint64_t> m_numWaitingThreads{0}, m_maxWaitingThreads{0};
    std::atomic<std::uint64_t> m_numRunningJobs{0}, m_maxRunningJobs{0};
    std::atomic<std::uint64_t> m_numPendingJobs{0}, m_maxPendingJobs{0};
    // Idle workers looking at the queue for a short while before they sleep.
    std::atomic<std::uint64_t> m_numLookingThreads{0}, m_maxLookingThreads{0};
};

// Waits of the pool; tests shorten them.
struct TaskManagerTiming {
    // How long Shutdown waits for the workers to end.
    std::chrono::nanoseconds shutdownWait = std::chrono::seconds(20);
    // Longest sleep of an idle temporary worker before it looks whether it is still
    // needed; a permanent worker sleeps until a job or the stop wakes it.
    std::chrono::nanoseconds idleWait = std::chrono::seconds(1);
};

class TaskManager : public Singleton<TaskManager> {
public:
    using Timing = TaskManagerTiming;

    struct RunningJobInfo {
        std::int32_t workerNumber = 0;
        std::uint64_t jobID = 0;
        FixedString<24> name;
        std::chrono::steady_clock::time_point startTime;
    };

    explicit TaskManager(std::uint64_t numThreads, Timing timing = {});
    ~TaskManager() override;

    // Posts a job named by the printf format; ignored while shutting down or without a pool.
    static void Add(std::function<void()> function, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Queues a job under a new id; ignored (false) while shutting down.
    bool AddImpl(std::shared_ptr<Job> job);
    // Queues the job of a due timer (the timer thread's hand-off).
    static void Add(std::shared_ptr<TimerHandleBase> handle);

    // Waits until `predicate` holds (true), or the time-out passes or the process shuts
    // down (false). The predicate is asked at the start and after each Notify of `signal`
    // (and at the stop, and when a client leaves): whatever changes what it reads notifies
    // `signal` after the change. It is asked with no lock of the signal held. A pool worker
    // counts as waiting meanwhile. A predicate that may turn true by time alone, with no
    // change to notify (a reply given up after its limit), says by `lookAt` when to ask
    // it again.
    using LookAt = std::function<std::chrono::steady_clock::time_point()>;
    static bool WaitUntilCondition(const WaitSignal& signal, const std::function<bool()>& predicate,
                                   const char* what, std::chrono::nanoseconds timeout, const LookAt& lookAt = {});

    static bool IsShuttingDown();
    static bool IsTaskManagerThread();
    // The calling worker's number; 0 on any other thread.
    static std::int32_t GetTaskManagerThreadID();

    // The waiting protocol: a worker about to block outside the pool calls the first,
    // and the second when it stops blocking. False (nothing counted) on the main thread.
    bool IncrementWaitingThreads();
    void DecrementWaitingThreads();

    // The pool for the life of the scope, for threads that are not its owner: a pool
    // that is being destroyed waits until no Hold of it is left, and one that is gone
    // is not handed out (null).
    class Hold {
    public:
        Hold() noexcept;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        TaskManager* get() const noexcept { return m_pool; }
        TaskManager* operator->() const noexcept { return m_pool; }
        explicit operator bool() const noexcept { return m_pool != nullptr; }

    private:
        TaskManager* m_pool;
    };

    // Queues a job on the pool, if there is one; false when it was not queued.
    static bool Post(std::shared_ptr<Job> job);
    // The most workers the jobs of one lane hold at once.
    static constexpr std::size_t kWorkersPerLane = 2;
    // Queues a job in a lane of the pool: the jobs that wait on one thing (the requests for
    // one hub), which hold kWorkersPerLane workers at most, so that they never hold the
    // pool. Past that it waits in its lane, in order, without a worker, until a job of the
    // lane ends, or until `left` (may be null) is set: then it goes to the pool at once,
    // where it must end without doing its work (ClientWork). An empty lane is the pool's
    // own queue. `mayGiveTurn`: the job may give its turn between its steps (a script or a
    // batch, ClientWork::GiveTurn), so that it holds a thread only while there is room for
    // it to wait for its turn again. False when it was not queued.
    static bool Post(std::shared_ptr<Job> job, std::string_view lane, std::shared_ptr<const std::atomic<bool>> left,
                     bool mayGiveTurn = false);
    // The workers that all lanes together leave to the jobs of no lane.
    static constexpr std::uint64_t kWorkersBesideLanes = 4;
    // The most jobs of lanes that run at once, with `numThreads` permanent workers: lanes
    // that wait for one take the turns in rotation, one job of a lane at a time, and a
    // long job gives its turn on between two of its steps (ClientWork::GiveTurn).
    static constexpr std::size_t LaneTurns(std::uint64_t numThreads) {
        return static_cast<std::size_t>(numThreads + kMaxTemporaryWorkers - kWorkersBesideLanes);
    }

    // Counts the calling pool worker as waiting for the life of the scope.
    class WaitingScope {
    public:
        WaitingScope();
        ~WaitingScope();
        WaitingScope(const WaitingScope&) = delete;
        WaitingScope& operator=(const WaitingScope&) = delete;

    private:
        std::shared_ptr<detail::TaskManagerCore> m_core;
    };

    // The most idle workers that look at the queue at once before they sleep.
    static constexpr std::uint64_t kMaxLookingWorkers = 2;
    // The most temporary workers at once.
    static constexpr std::uint64_t kMaxTemporaryWorkers = 32;
    // Adds temporary workers when the pool is saturated, up to the ceiling; false when it declined.
    bool CreateTemporaryThreads(bool kick);
    // The watchdog's entry when no job was queued or started for its time limit.
    void InitiateTaskManagerKick();
    // Appends every running job, in ascending worker number.
    void GetRunningTaskInfo(std::vector<RunningJobInfo>& out) const;
    // The queue's approximate length.
    std::size_t ApproximateQueuedJobs() const;
    // The jobs waiting in the lanes, beside the queue.
    std::size_t WaitingInLanes() const;
    // The jobs of lanes that gave their turn and wait for it to come again.
    std::size_t WaitingForTurns() const;

    // Stops the pool; never on a pool worker. The destructor calls it too.
    void Shutdown();
    // Drops every queued job unrun, those waiting in lanes too, and returns how many: once
    // the stop has begun no worker takes one any more, and what they hold goes while what
    // it refers to still exists.
    std::size_t DropQueuedJobs();

private:
    // Shared with every worker thread, so that a worker still running after the pool
    // is gone never touches freed memory.
    std::shared_ptr<detail::TaskManagerCore> m_core;

public:
    // Number of permanent workers.
    const std::uint64_t m_numThreads;
    std::atomic<std::uint64_t>& m_numTempThreads;
    std::atomic<std::uint64_t>& m_maxTempThreads;
    std::atomic<std::uint64_t>& m_numRunningThreads;
    std::atomic<std::uint64_t>& m_maxRunningThreads;
    std::atomic<std::uint64_t>& m_numWaitingThreads;
    std::atomic<std::uint64_t>& m_maxWaitingThreads;
    std::atomic<std::uint64_t>& m_numRunningJobs;
    std::atomic<std::uint64_t>& m_maxRunningJobs;
    std::atomic<std::uint64_t>& m_numPendingJobs;
    std::atomic<std::uint64_t>& m_maxPendingJobs;
    std::atomic<std::uint64_t>& m_numLookingThreads;
    std::atomic<std::uint64_t>& m_maxLookingThreads;

    // The process-wide shutting-down flag; cleared only by a new pool.
    static inline std::atomic<bool> m_shuttingDown{false};
    // The calling worker's record; null on every thread that is not a pool worker.
    static inline thread_local ThreadListObject* tls_threadListObject = nullptr;
};

}  // namespace qdrm::lib
