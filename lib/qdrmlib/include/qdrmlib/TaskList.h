#pragma once
// A batch of child jobs run on the job pool and waited for as a whole. Always owned
// through a shared pointer; children refer back to it weakly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "qdrmlib/Job.h"

namespace qdrm::lib {

class TaskList : public std::enable_shared_from_this<TaskList> {
public:
    struct State {
        // Set when the queued run starts the child; zero until then.
        std::chrono::steady_clock::time_point startTime{};
        std::atomic<bool> aborted{false};
        std::atomic<bool> completed{false};
    };

    // A queued run reports children still running after the first limit and aborts
    // the batch after the second.
    struct TimeLimits {
        std::chrono::nanoseconds report = std::chrono::seconds(30);
        std::chrono::nanoseconds abort = std::chrono::seconds(60);
        // How often a waiting run looks again when no report wakes it.
        std::chrono::nanoseconds poll = std::chrono::milliseconds(50);
    };

    TaskList() = default;
    explicit TaskList(TimeLimits limits) : m_timeLimits(limits) {}
    ~TaskList();
    TaskList(const TaskList&) = delete;
    TaskList& operator=(const TaskList&) = delete;

    // Adds a child named by the printf format. The list must be owned by a shared
    // pointer (std::bad_weak_ptr otherwise); never during a run.
    void Add(std::function<void()> function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Adds `job`, or resets its state when it is already a child.
    void Add(const std::shared_ptr<Job>& job);

    // Launches every child without waiting.
    void RunAll();
    // Launches every child and waits until all have finished.
    void RunAndWaitForAll();
    // Runs the children in adding order with at most `maxWorkers` at once (fewer when
    // the pool has few idle workers); returns when all have finished, when the batch
    // was aborted, or when the process shuts down.
    void RunSequentially(std::size_t maxWorkers);

    // Marks unfinished children aborted and finished and asks their jobs to abort. A
    // later run launches them again.
    void abort();
    bool IsFinished() const;
    void clear();
    std::size_t size() const { return m_childTasks.size(); }

    // Called by the pool worker that ran a child (also when it threw or crashed).
    void NotifyComplete(const std::shared_ptr<Job>& job);
    // Called by the pool worker that took an aborted child and did not run it.
    void NotifyDropped(const std::shared_ptr<Job>& job);

    void WaitForAll();
    void WaitForAvailableWorker();

private:
    struct Child {
        std::shared_ptr<Job> job;
        State state;
        // Queued or running on the pool; a child is never in the pool twice. Guarded by m_waitMutex.
        bool inPool = false;
        // Launched again while it was running: queued again when that run reports.
        bool again = false;
        // The run that last launched it; only its reports count for that run. Guarded by m_waitMutex.
        std::uint64_t run = 0;
    };

    void Launch();
    // Launches a child in the current run: clears its job's abort and queues it. A job
    // still queued from an earlier run serves this one; one still running is queued
    // again when it reports. So a child is never queued or running twice at once.
    void QueueChild(Child& child);
    void Report(const std::shared_ptr<Job>& job, bool ran);
    template <typename Done>
    void WaitUntil(Done done);

    // The children by adding sequence, so they are launched in the order they were added.
    std::map<std::uint64_t, Child> m_childTasks;
    std::map<const Job*, std::uint64_t> m_childSequence;
    std::uint64_t m_nextSequence = 0;
    // Counts the runs; guarded by m_waitMutex.
    std::uint64_t m_run = 0;
    std::mutex m_runMutex;
    std::atomic<std::uint64_t> m_numCompleted{0};
    std::atomic<std::uint64_t> m_numRunning{0};
    std::atomic<std::uint64_t> m_numLaunched{0};
    std::mutex m_waitMutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_queued{false};
    std::uint64_t m_maxWorkers = 0;
    // The waits of a queued run also end here, so that its report and abort limits
    // are honoured while a child hangs.
    std::atomic<std::chrono::steady_clock::time_point> m_waitDeadline{std::chrono::steady_clock::time_point::max()};
    const TimeLimits m_timeLimits{};
};

}  // namespace qdrm::lib
