#pragma once
// The state of the job pool, shared by the pool object and its worker threads.
#include <concurrentqueue/concurrentqueue.h>

#include <boost/container/small_vector.hpp>
#include <signal.h>

#include <condition_variable>
#include <thread>
#include <memory>
#include <mutex>

#include "JobLanes.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::lib::detail {

// Raises a high-water mark to `value`; marks never fall.
inline void RaiseMark(std::atomic<std::uint64_t>& mark, std::uint64_t value) noexcept {
    std::uint64_t seen = mark.load(std::memory_order_relaxed);
    while (seen < value && !mark.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace qdrm::lib::detail

namespace qdrm::lib {

// One worker thread of the pool.
struct ThreadListObject {
    // -1 until the worker's thread has started and taken its number.
    std::atomic<std::int32_t> m_workerNumber{-1};
    std::thread m_thread;
    // The job being run, its id and its entry for the running-job table; guarded by
    // m_jobMutex. Each worker keeps its own entry, so that starting and finishing jobs
    // contend on no lock shared by all workers.
    std::uint64_t m_jobID = 0;
    std::shared_ptr<Job> m_job;
    TaskManager::RunningJobInfo m_runningJob;
    bool m_hasRunningJob = false;
    std::mutex m_jobMutex;
};

}  // namespace qdrm::lib

namespace qdrm::lib::detail {

// The lock-free queue of jobs. ThreadSanitizer cannot follow the queue's memory fences
// and reports its slot hand-overs as races; under it, the queue is used under a lock,
// so that the sanitizer still checks everything that travels through it.
class JobQueue {
public:
    explicit JobQueue(std::size_t capacity) : m_queue(capacity) {}

#if defined(__SANITIZE_THREAD__)
    void Enqueue(JobPackage&& package) {
        std::lock_guard lock(m_sanitizerMutex);
        m_queue.enqueue(std::move(package));
    }
    bool TryDequeue(JobPackage& package) {
        std::lock_guard lock(m_sanitizerMutex);
        return m_queue.try_dequeue(package);
    }
    std::size_t SizeApprox() const {
        std::lock_guard lock(m_sanitizerMutex);
        return m_queue.size_approx();
    }

private:
    mutable std::mutex m_sanitizerMutex;
#else
    void Enqueue(JobPackage&& package) { m_queue.enqueue(std::move(package)); }
    bool TryDequeue(JobPackage& package) { return m_queue.try_dequeue(package); }
    std::size_t SizeApprox() const { return m_queue.size_approx(); }

private:
#endif
    moodycamel::ConcurrentQueue<JobPackage> m_queue;
};

class TaskManagerCore : public TaskManagerCounters, public std::enable_shared_from_this<TaskManagerCore> {
public:
    using ThreadList = boost::container::small_vector<std::unique_ptr<ThreadListObject>, 8>;

    TaskManagerCore(std::uint64_t numThreads, TaskManager::Timing timing);
    ~TaskManagerCore();

    bool IsShutDown() const noexcept {
        return m_shutdown.load(std::memory_order_acquire) || TaskManager::m_shuttingDown.load(std::memory_order_acquire);
    }

    void StartPermanentWorkers();
    // Queues `job` under a new id; false when the pool no longer takes jobs.
    bool Post(std::shared_ptr<Job> job);
    // Queues `job` in a lane (JobLanes); an empty lane is the pool's own queue.
    bool Post(std::string_view lane, std::shared_ptr<Job> job, JobLanes::LeftFlag left, bool mayGiveTurn);
    bool CreateTemporaryThreads(bool kick);
    void Kick();
    bool IncrementWaitingThreads();
    void DecrementWaitingThreads() noexcept { m_numWaitingThreads.fetch_sub(1, std::memory_order_relaxed); }
    void GetRunningTaskInfo(std::vector<TaskManager::RunningJobInfo>& out);
    void Shutdown();
    std::size_t DropQueued();
    // Lets go of the threads of workers that are still running when the pool is destroyed.
    void DetachRemainingWorkers();

    // A worker waits for its lane job's turn to come again (true), or goes on (false): it
    // counts as waiting meanwhile, and a worker is started in its place when jobs wait.
    void Park(bool parked);

    // Wakes one sleeping worker to look at the queue, if any sleeps and none looks.
    void WakeLooker();
    void WakeAll();

    JobQueue m_jobs;
    // Owned here alone; its jobs and its timer reach it through weak references.
    const std::shared_ptr<JobLanes> m_lanes;
    const std::uint64_t m_numThreads;
    std::atomic<std::uint64_t> m_nextThreadNumber{1};
    ThreadList m_threads;
    std::mutex m_threadsMutex;
    ThreadList m_tempThreads;
    std::mutex m_tempThreadsMutex;
    std::atomic<bool> m_shutdown{false};
    std::mutex m_waitMutex;
    std::condition_variable m_wakeCondition;
    // Notified as each worker ends (it holds the shared state until after that).
    WaitSignal m_workerEnded;
    // Idle workers inside (or about to enter) the wait on m_wakeCondition.
    std::atomic<std::uint32_t> m_sleepers{0};
    // Sleepers woken to look at the queue, already counted as looking, that have not
    // yet taken their place; under m_waitMutex.
    std::uint32_t m_lookerWakes = 0;
    std::atomic<bool> m_destroying{false};
    // Workers waiting for their lane job's turn: beside the ceiling of temporary workers.
    std::atomic<std::uint64_t> m_numParked{0};
    const TaskManager::Timing m_timing;

private:
    // Starts one worker; the caller holds the mutex of `list`.
    void StartWorker(ThreadList& list, bool temporary);
    static void WorkerMain(std::shared_ptr<TaskManagerCore> core, ThreadListObject* record, bool temporary);
    // What a worker keeps for its whole life.
    struct WorkerContext {
        ThreadListObject& record;
        std::size_t number;
        bool temporary;
        // The worker's signal mask, put back after a crash inside a job.
        sigset_t signalMask;
    };
    void WorkerLoop(WorkerContext& worker);
    // Waits for a job until woken (a temporary worker: or the idle wait passes), after
    // looking around for a while when `lookAround`; true with a job taken.
    bool IdleWait(const WorkerContext& worker, JobPackage& package, bool lookAround);
    // Looks at the queue for a short while, unless enough workers look already (or
    // `counted`: the worker was woken to look); true with a job taken.
    bool LookAround(JobPackage& package, bool counted);
    // Takes a queued job, if any.
    bool TakeQueued(JobPackage& package);
    void RunJob(WorkerContext& worker, JobPackage& package);
    void RemoveTemporaryRecord(ThreadListObject* record);
    // Moves out of `list` the records whose worker has no current job.
    static ThreadList TakeIdleRecords(ThreadList& list, std::mutex& mutex);
    void PublishBusyWorkers(std::uint64_t running) const noexcept;
    // Starts one temporary worker when jobs are queued and no worker is free; the caller
    // holds m_tempThreadsMutex.
    void StartWorkerInPlaceOfParked();
};

}  // namespace qdrm::lib::detail
