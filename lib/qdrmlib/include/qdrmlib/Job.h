#pragma once
// The unit of work of the job pool, the timers and the task lists.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "qdrmlib/InstanceTracker.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

class TaskList;

// The text a job describes itself into: 255 characters in place, more on the heap.
using JobText = FixedString<256>;

class Job : public InstanceTracker<Job> {
public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    virtual void run() = 0;
    // Asks the job not to run; a worker that takes an aborted job drops it.
    virtual void abort();
    // Writes a printable description into `out` and returns it.
    virtual const char* ToString(JobText& out) const;

    // The batch this job belongs to; empty for ordinary jobs.
    std::weak_ptr<TaskList> m_taskList;
    std::atomic<bool> m_aborted{false};
    // 0 while idle, -1 from the timer thread's hand-off until a worker starts it,
    // the worker number while it runs.
    std::atomic<std::int32_t> m_runningWorker{0};
};

// A name for debugging, copied at construction. Names are often made from outside text
// (a device's strings, a hub's serial number, an organisation): the name is kept as the
// log may quote it, control bytes escaped and cut, so that every line of the pool, the
// timers and the task lists that names the job writes it safely.
class DebugName {
public:
    DebugName() = default;
    explicit DebugName(const char* name) { SetDebugName(name ? name : ""); }

    // Keeps `name` made fit for a log line.
    void SetDebugName(std::string_view name);

    FixedString<64> m_debugName;
};

// A job made of a function and a name.
class JobWrapper : public DebugName, public Job {
public:
    JobWrapper(std::function<void()> function, const char* name)
        : DebugName(name), m_function(std::move(function)) {}
    // The name from a printf format; a format that fails leaves it empty.
    JobWrapper(std::function<void()> function, const char* format, va_list args);

    void run() override { m_function(); }
    const char* ToString(JobText& out) const override;

    std::function<void()> m_function;
};

// A job with the id it was queued under.
struct JobPackage {
    std::uint64_t m_jobID = 0;
    std::shared_ptr<Job> m_job;

    // Ids of pool jobs and timer handles, one sequence for the whole process: 1, 2, 3, ...
    static inline std::atomic<std::uint64_t> m_nextJobID{0};
    static std::uint64_t NextJobID() noexcept { return m_nextJobID.fetch_add(1, std::memory_order_relaxed) + 1; }
};

}  // namespace qdrm::lib
