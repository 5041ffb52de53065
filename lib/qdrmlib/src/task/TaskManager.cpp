#include "qdrmlib/TaskManager.h"

#include <algorithm>
#include <cstdarg>
#include <thread>

#include "LogSections.h"
#include "TaskManagerCore.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/TaskList.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"

namespace qdrm::lib {

namespace {

// The pool that TaskManager::Hold hands out, and how many Holds exist. Every access is
// sequentially consistent: a Hold either finds the pool withdrawn or is counted before
// the withdrawing destructor looks at the count.
std::atomic<TaskManager*> g_heldPool{nullptr};
std::atomic<std::uint32_t> g_holds{0};
}  // namespace

TaskManager::Hold::Hold() noexcept {
    g_holds.fetch_add(1);
    m_pool = g_heldPool.load();
}

TaskManager::Hold::~Hold() { g_holds.fetch_sub(1); }

// ---------------------------------------------------------------------------
// The shared state.

namespace detail {

TaskManagerCore::TaskManagerCore(std::uint64_t numThreads, TaskManager::Timing timing)
    : m_jobs(192),
      // The lanes live in the pool's shared state and post while it exists.
      m_lanes(std::make_shared<JobLanes>(
          TaskManager::kWorkersPerLane, TaskManager::LaneTurns(numThreads),
          [this](std::shared_ptr<Job> job) { return Post(std::move(job)); }, [this](bool parked) { Park(parked); })),
      m_numThreads(numThreads),
      m_timing(timing) {}

TaskManagerCore::~TaskManagerCore() = default;

bool TaskManagerCore::Post(std::shared_ptr<Job> job) {
    if (IsShutDown()) return false;
    const std::uint64_t id = JobPackage::NextJobID();
    if (auto* logger = logger::default_logger(); logger && logger->IsEnabled(logger::level::Debug, kTaskSection)) {
        JobText text;
        QDRM_LOG_DEBUG(kTaskSection, "TaskManager::Add : Job %zu = %s", static_cast<std::size_t>(id), job->ToString(text));
    }
    RaiseMark(m_maxPendingJobs, m_numPendingJobs.fetch_add(1) + 1);
    m_jobs.Enqueue(JobPackage{id, std::move(job)});
    if (Watchdog* watchdog = Watchdog::Instance()) watchdog->StartManagerJobKickTimer(true);
    // A worker looking at the queue takes the job (no system call on the posting path);
    // otherwise wake a sleeping one. The read-modify-write orders this read after the
    // job was queued.
    if (m_numLookingThreads.fetch_add(0, std::memory_order_acq_rel) == 0) WakeLooker();
    return true;
}

bool TaskManagerCore::Post(std::string_view lane, std::shared_ptr<Job> job, JobLanes::LeftFlag left,
                           bool mayGiveTurn) {
    if (lane.empty()) return Post(std::move(job));
    return !IsShutDown() && m_lanes->Post(lane, std::move(job), std::move(left), mayGiveTurn);
}

void TaskManagerCore::GetRunningTaskInfo(std::vector<TaskManager::RunningJobInfo>& out) {
    const std::size_t first = out.size();
    for (auto [list, mutex] : {std::pair{&m_threads, &m_threadsMutex}, std::pair{&m_tempThreads, &m_tempThreadsMutex}}) {
        std::lock_guard lock(*mutex);
        for (const auto& record : *list) {
            std::lock_guard jobLock(record->m_jobMutex);
            if (record->m_hasRunningJob) out.push_back(record->m_runningJob);
        }
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const auto& a, const auto& b) { return a.workerNumber < b.workerNumber; });
}

TaskManagerCore::ThreadList TaskManagerCore::TakeIdleRecords(ThreadList& list, std::mutex& mutex) {
    ThreadList idle;
    std::lock_guard lock(mutex);
    for (auto it = list.begin(); it != list.end();) {
        bool busy;
        {
            std::lock_guard jobLock((*it)->m_jobMutex);
            busy = static_cast<bool>((*it)->m_job);
        }
        if (busy) {
            ++it;
        } else {
            idle.push_back(std::move(*it));
            it = list.erase(it);
        }
    }
    return idle;
}

void TaskManagerCore::Shutdown() {
    TaskManager::m_shuttingDown.store(true);
    // Every wait looks again, and ends.
    WaitSignal::NotifyAll();
    if (m_shutdown.exchange(true)) return;
    m_lanes->Close();

    WakeAll();
    const std::uint64_t pending = m_numPendingJobs.load(), running = m_numRunningJobs.load();
    if (pending != 0 || running != 0)
        QDRM_LOG_WARN("Running TaskManager::Shutdown while there are %zu pending jobs and %zu running jobs",
                      static_cast<std::size_t>(pending), static_cast<std::size_t>(running));

    // Ask the running jobs to stop.
    for (auto [list, mutex] : {std::pair{&m_threads, &m_threadsMutex}, std::pair{&m_tempThreads, &m_tempThreadsMutex}}) {
        std::lock_guard lock(*mutex);
        for (const auto& record : *list) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard jobLock(record->m_jobMutex);
                job = record->m_job;
            }
            if (job) job->abort();
        }
    }

    // A sleeping worker looks at the stop's flag under the wait's lock before it sleeps,
    // so the one WakeAll above reaches every worker; each notifies as it ends.
    m_workerEnded.WaitUntil([this] { return m_numRunningThreads.load() == 0; },
                            std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_timing.shutdownWait));
    if (const std::uint64_t left = m_numRunningThreads.load(); left != 0)
        QDRM_LOG_ERROR("Destroying TaskManager with %zu running workers", static_cast<std::size_t>(left));

    // Join the workers that have no job; those still running one are left. A temporary
    // worker that ends takes its list's mutex, so the joins happen outside the lock.
    for (auto [list, mutex] : {std::pair{&m_threads, &m_threadsMutex}, std::pair{&m_tempThreads, &m_tempThreadsMutex}}) {
        ThreadList idle = TakeIdleRecords(*list, *mutex);
        for (auto& record : idle) {
            if (!record->m_thread.joinable()) continue;
            try {
                record->m_thread.join();
            } catch (const std::exception&) {
                record->m_thread.detach();
            }
        }
    }
}

std::size_t TaskManagerCore::DropQueued() {
    // First the lanes, whose ending jobs would otherwise hand their next ones to the queue.
    std::size_t dropped = m_lanes->Close();
    for (JobPackage package; m_jobs.TryDequeue(package); package = JobPackage{}, ++dropped) {
        m_numPendingJobs.fetch_sub(1);
        // A timer's job is no longer queued.
        package.m_job->m_runningWorker.store(0);
        if (std::shared_ptr<TaskList> list = package.m_job->m_taskList.lock()) list->NotifyDropped(package.m_job);
    }
    return dropped;
}

void TaskManagerCore::DetachRemainingWorkers() {
    for (auto [list, mutex] : {std::pair{&m_threads, &m_threadsMutex}, std::pair{&m_tempThreads, &m_tempThreadsMutex}}) {
        std::lock_guard lock(*mutex);
        for (auto& record : *list)
            if (record->m_thread.joinable()) record->m_thread.detach();
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The pool object.

TaskManager::TaskManager(std::uint64_t numThreads, Timing timing)
    : m_core(std::make_shared<detail::TaskManagerCore>(numThreads, timing)),
      m_numThreads(numThreads),
      m_numTempThreads(m_core->m_numTempThreads),
      m_maxTempThreads(m_core->m_maxTempThreads),
      m_numRunningThreads(m_core->m_numRunningThreads),
      m_maxRunningThreads(m_core->m_maxRunningThreads),
      m_numWaitingThreads(m_core->m_numWaitingThreads),
      m_maxWaitingThreads(m_core->m_maxWaitingThreads),
      m_numRunningJobs(m_core->m_numRunningJobs),
      m_maxRunningJobs(m_core->m_maxRunningJobs),
      m_numPendingJobs(m_core->m_numPendingJobs),
      m_maxPendingJobs(m_core->m_maxPendingJobs),
      m_numLookingThreads(m_core->m_numLookingThreads),
      m_maxLookingThreads(m_core->m_maxLookingThreads) {
    m_shuttingDown.store(false);
    Watchdog::CreateOnce().Start();
    m_core->StartPermanentWorkers();
    g_heldPool.store(this);
}

TaskManager::~TaskManager() {
    // Nothing is watched from here on, and the watchdog's thread must not outlive the
    // pool: it would log while the program's exit takes the logger down.
    if (Watchdog* watchdog = Watchdog::Instance()) watchdog->Stop();
    // Threads outside the pool reach it only through a Hold: withdraw it and wait for
    // those inside (a post takes microseconds).
    TaskManager* self = this;
    g_heldPool.compare_exchange_strong(self, nullptr);
    while (g_holds.load() != 0) std::this_thread::yield();
    m_core->m_destroying.store(true);
    Shutdown();
    // Workers still inside a job keep the shared state alive and end on their own.
    m_core->DetachRemainingWorkers();
}

void TaskManager::Add(std::function<void()> function, const char* format, ...) {
    const Hold pool;
    if (!pool || IsShuttingDown()) return;
    va_list args;
    va_start(args, format);
    auto job = std::make_shared<JobWrapper>(std::move(function), format, args);
    va_end(args);
    pool->AddImpl(std::move(job));
}

bool TaskManager::AddImpl(std::shared_ptr<Job> job) { return m_core->Post(std::move(job)); }

bool TaskManager::Post(std::shared_ptr<Job> job) {
    const Hold pool;
    return pool && pool->AddImpl(std::move(job));
}

bool TaskManager::Post(std::shared_ptr<Job> job, std::string_view lane, std::shared_ptr<const std::atomic<bool>> left,
                       bool mayGiveTurn) {
    const Hold pool;
    return pool && pool->m_core->Post(lane, std::move(job), std::move(left), mayGiveTurn);
}

void TaskManager::Add(std::shared_ptr<TimerHandleBase> handle) {
    const Hold pool;
    if (!handle || !handle->m_job) return;
    if (!pool || IsShuttingDown()) {
        // Dropped: the timer is no longer queued, so it may be rescheduled again.
        handle->m_job->m_runningWorker.store(0);
        return;
    }
    if (auto* logger = logger::default_logger(); logger && logger->IsEnabled(logger::level::Debug, kTaskSection)) {
        JobText text;
        QDRM_LOG_DEBUG(kTaskSection, "TaskManager::Add : Job %zu = %s [From TimerManager]",
                       static_cast<std::size_t>(handle->m_jobID), handle->m_job->ToString(text));
    }
    pool->m_core->Post(handle->m_job);
}

// Asked at every request: no Hold, whose shared count every network thread would write.
// A pool's shutdown sets the flag before anything else and only a new pool clears it.
bool TaskManager::IsShuttingDown() { return m_shuttingDown.load(); }

bool TaskManager::IsTaskManagerThread() { return tls_threadListObject != nullptr; }

std::int32_t TaskManager::GetTaskManagerThreadID() {
    return tls_threadListObject ? tls_threadListObject->m_workerNumber.load() : 0;
}

bool TaskManager::IncrementWaitingThreads() { return m_core->IncrementWaitingThreads(); }

void TaskManager::DecrementWaitingThreads() { m_core->DecrementWaitingThreads(); }

TaskManager::WaitingScope::WaitingScope() {
    if (!IsTaskManagerThread()) return;
    const Hold pool;
    if (pool && pool->m_core->IncrementWaitingThreads()) m_core = pool->m_core;
}

TaskManager::WaitingScope::~WaitingScope() {
    if (m_core) m_core->DecrementWaitingThreads();
}

bool TaskManager::CreateTemporaryThreads(bool kick) { return m_core->CreateTemporaryThreads(kick); }

void TaskManager::InitiateTaskManagerKick() { m_core->Kick(); }

void TaskManager::GetRunningTaskInfo(std::vector<RunningJobInfo>& out) const { m_core->GetRunningTaskInfo(out); }

std::size_t TaskManager::ApproximateQueuedJobs() const { return m_core->m_jobs.SizeApprox(); }

std::size_t TaskManager::WaitingInLanes() const { return m_core->m_lanes->Waiting(); }

std::size_t TaskManager::WaitingForTurns() const { return m_core->m_lanes->Parked(); }

void TaskManager::Shutdown() {
    QDRM_ASSERT(!IsTaskManagerThread());
    m_core->Shutdown();
}

std::size_t TaskManager::DropQueuedJobs() {
    const std::size_t dropped = m_core->DropQueued();
    if (dropped != 0) QDRM_LOG_INFO("Dropped %zu queued jobs unrun", dropped);
    return dropped;
}

bool TaskManager::WaitUntilCondition(const WaitSignal& signal, const std::function<bool()>& predicate,
                                     const char* what, std::chrono::nanoseconds timeout, const LookAt& lookAt) {
    if (m_shuttingDown.load()) return false;
    if (predicate()) return true;
    const auto started = std::chrono::steady_clock::now();
    if (auto* logger = logger::default_logger(); logger && logger->IsEnabled(logger::level::Debug, kTaskSection)) {
        FixedString<32> duration;
        QDRM_LOG_DEBUG(kTaskSection, "Waiting for up to %s for %s", chrono::PrettyDuration(duration, timeout), what);
    }
    // A limit past any deadline the clock can hold waits without one.
    const auto until = timeout >= std::chrono::steady_clock::time_point::max() - started
                           ? std::chrono::steady_clock::time_point::max()
                           : started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // Counted before the stop's flag is read: a stop after that notifies this wait.
    const WaitSignal::Waiting counted(signal);
    WaitingScope waiting;
    bool timeLeft = true;
    while (!IsShuttingDown()) {
        // The mark before the look: a change after it notifies past it, and the sleep
        // below ends at once.
        const std::uint64_t mark = signal.Mark();
        if (m_shuttingDown.load()) return false;
        if (predicate()) {
            if (auto* logger = logger::default_logger(); logger && logger->IsEnabled(logger::level::Debug, kTaskSection)) {
                FixedString<32> duration;
                QDRM_LOG_DEBUG(kTaskSection, "Waited for %s for %s", what,
                               chrono::PrettyDuration(duration, std::chrono::steady_clock::now() - started));
            }
            return true;
        }
        // The look after the time ran out was the last.
        if (!timeLeft) break;
        const auto look = lookAt ? std::min(until, lookAt()) : until;
        timeLeft = signal.SleepPast(mark, look) || std::chrono::steady_clock::now() < until;
    }
    if (auto* logger = logger::default_logger(); logger && logger->IsEnabled(logger::level::Debug, kTaskSection)) {
        FixedString<32> duration;
        QDRM_LOG_DEBUG(kTaskSection, "Gave up waiting for %s after %s", what,
                       chrono::PrettyDuration(duration, std::chrono::steady_clock::now() - started));
    }
    return false;
}

}  // namespace qdrm::lib
