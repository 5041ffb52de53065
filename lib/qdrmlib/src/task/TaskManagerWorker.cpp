// The worker threads of the job pool: their loop, the running of one job, and the
// temporary workers that the pool adds when it is saturated.
#include <algorithm>
#include <chrono>
#include <exception>

#include "LogSections.h"
#include "TaskManagerCore.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskList.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmlib/Watchdog.h"

namespace qdrm::lib::detail {

namespace {

// How long an idle worker that ended a job looks at the queue before it sleeps.
constexpr auto kLookTime = std::chrono::microseconds(50);
// Looks between two readings of the clock.
constexpr unsigned kLooksPerClockReading = 8;

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void TaskManagerCore::StartPermanentWorkers() {
    std::lock_guard lock(m_threadsMutex);
    PublishBusyWorkers(0);
    for (std::uint64_t i = 0; i < m_numThreads; ++i) StartWorker(m_threads, false);
}

void TaskManagerCore::StartWorker(ThreadList& list, bool temporary) {
    auto record = std::make_unique<ThreadListObject>();
    ThreadListObject* raw = record.get();
    // The record is in the list before its thread can look for it there.
    list.push_back(std::move(record));
    try {
        raw->m_thread = std::thread(&TaskManagerCore::WorkerMain, shared_from_this(), raw, temporary);
    } catch (...) {
        list.pop_back();
        throw;
    }
}

void TaskManagerCore::WorkerMain(std::shared_ptr<TaskManagerCore> core, ThreadListObject* record, bool temporary) {
    const std::size_t number = core->m_nextThreadNumber.fetch_add(1);
    {
        ThreadNameScope name("TaskManager:%zu", number);
        CrashHandler::InitThread();
        TaskManager::tls_threadListObject = record;
        record->m_workerNumber.store(static_cast<std::int32_t>(number));

        RaiseMark(core->m_maxRunningThreads, core->m_numRunningThreads.fetch_add(1) + 1);
        if (temporary) RaiseMark(core->m_maxTempThreads, core->m_numTempThreads.fetch_add(1) + 1);
        QDRM_LOG_DEBUG(kTaskSection, "Started TaskManager worker %zu", number);

        WorkerContext worker{*record, number, temporary, {}};
        ::pthread_sigmask(SIG_SETMASK, nullptr, &worker.signalMask);
        core->WorkerLoop(worker);

        QDRM_LOG_DEBUG(kTaskSection, "Stopping TaskManager worker %zu", number);
        TaskManager::tls_threadListObject = nullptr;
        core->m_numRunningThreads.fetch_sub(1);
        core->m_workerEnded.Notify();
        if (temporary) {
            core->m_numTempThreads.fetch_sub(1);
            if (!core->m_destroying.load()) {
                QDRM_LOG_INFO("Cleaning up temporary worker %d", static_cast<int>(number));
                core->RemoveTemporaryRecord(record);
            }
        }
    }
    // `core` goes last: a worker that outlived its pool may hold the final reference.
}

void TaskManagerCore::RemoveTemporaryRecord(ThreadListObject* record) {
    std::unique_ptr<ThreadListObject> mine;
    {
        std::lock_guard lock(m_tempThreadsMutex);
        for (auto it = m_tempThreads.begin(); it != m_tempThreads.end(); ++it) {
            if (it->get() != record) continue;
            if ((*it)->m_thread.joinable()) (*it)->m_thread.detach();
            mine = std::move(*it);
            m_tempThreads.erase(it);
            break;
        }
    }
}

void TaskManagerCore::WorkerLoop(WorkerContext& worker) {
    // A worker looks around for the next job only after it ran one: one woken for
    // nothing (another took the job, or a temporary worker's wait passed) sleeps again.
    bool ranJob = false;
    while (!IsShutDown()) {
        JobPackage package;
        bool taken = IdleWait(worker, package, ranJob);
        if (IsShutDown()) break;
        if (!taken) taken = TakeQueued(package);
        ranJob = taken;
        if (taken) {
            // Jobs posted while a worker looked woke nobody, and the looker takes only one
            // of them (while looking, or under the wait's lock once it gave up). Whoever
            // takes a job while more wait and nobody looks hands the watch on to a looker,
            // or the rest would wait for this job's end.
            if (m_numPendingJobs.load(std::memory_order_relaxed) > 1 &&
                m_numLookingThreads.load(std::memory_order_relaxed) == 0)
                WakeLooker();
            if (package.m_job->m_aborted.load()) {
                // Dropped unrun, silently; its list counts it, or a wait for it never ends.
                m_numPendingJobs.fetch_sub(1);
                if (std::shared_ptr<TaskList> list = package.m_job->m_taskList.lock()) list->NotifyDropped(package.m_job);
            } else {
                RunJob(worker, package);
            }
            package = JobPackage{};
        } else if (!worker.temporary) {
            continue;
        }
        if (worker.temporary && m_numRunningJobs.load() < m_numThreads) {
            WakeAll();
            break;
        }
    }
}

bool TaskManagerCore::TakeQueued(JobPackage& package) {
    // The count of pending jobs is one load; a look into the queue visits every thread
    // that ever posted.
    return m_numPendingJobs.load(std::memory_order_relaxed) != 0 && m_jobs.TryDequeue(package);
}

bool TaskManagerCore::IdleWait(const WorkerContext& worker, JobPackage& package, bool lookAround) {
    if (TakeQueued(package)) return true;
    if (lookAround && LookAround(package, false)) return true;

    bool wokenToLook = false;
    {
        std::unique_lock lock(m_waitMutex);
        // Posters read the count with a read-modify-write after queueing, so either this
        // look at the queue sees their job or they see this worker counted and wake it.
        m_sleepers.fetch_add(1, std::memory_order_acq_rel);
        bool taken = false;
        if (m_lookerWakes == 0) {
            taken = m_jobs.TryDequeue(package);
            // A permanent worker sleeps until a post or the stop wakes it: a pool left
            // idle costs nothing. A temporary one looks now and then whether it is still
            // needed.
            if (!taken && !IsShutDown()) {
                if (worker.temporary)
                    m_wakeCondition.wait_for(lock, m_timing.idleWait);
                else
                    m_wakeCondition.wait(lock);
            }
        }
        m_sleepers.fetch_sub(1, std::memory_order_acq_rel);
        if (taken) return true;
        // Whichever worker comes first takes the place a wake-up handed out.
        if (m_lookerWakes != 0) {
            --m_lookerWakes;
            wokenToLook = true;
        }
    }
    return wokenToLook && LookAround(package, true);
}

bool TaskManagerCore::LookAround(JobPackage& package, bool counted) {
    // Jobs often come in runs, and a job taken here costs its poster no wake-up; but a
    // few workers looking take every job of a run, and more would only burn the CPU.
    if (!counted) {
        std::uint64_t looking = m_numLookingThreads.load(std::memory_order_relaxed);
        do {
            if (looking >= TaskManager::kMaxLookingWorkers) return false;
        } while (!m_numLookingThreads.compare_exchange_weak(looking, looking + 1, std::memory_order_acq_rel));
        RaiseMark(m_maxLookingThreads, looking + 1);
    }

    const auto until = std::chrono::steady_clock::now() + kLookTime;
    for (unsigned look = 1; !IsShutDown(); ++look) {
        if (TakeQueued(package)) {
            // The worker loop hands the watch on while jobs remain.
            m_numLookingThreads.fetch_sub(1, std::memory_order_acq_rel);
            return true;
        }
        if (look % kLooksPerClockReading == 0 && std::chrono::steady_clock::now() >= until) break;
        CpuRelax();
    }
    // Posters that queued while this worker was looking saw it counted; the look under
    // the wait's lock finds their jobs.
    m_numLookingThreads.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

void TaskManagerCore::WakeLooker() {
    if (m_sleepers.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    {
        // Taking the mutex waits for a worker between counting itself and sleeping.
        std::lock_guard lock(m_waitMutex);
        if (m_sleepers.load(std::memory_order_relaxed) <= m_lookerWakes) return;
        // The worker woken counts as looking from now on, so that the posts before it
        // runs wake nobody more; a worker that looks now takes the job instead.
        std::uint64_t nobody = 0;
        if (!m_numLookingThreads.compare_exchange_strong(nobody, 1, std::memory_order_acq_rel)) return;
        RaiseMark(m_maxLookingThreads, 1);
        ++m_lookerWakes;
    }
    m_wakeCondition.notify_one();
}

void TaskManagerCore::WakeAll() {
    { std::lock_guard lock(m_waitMutex); }
    m_wakeCondition.notify_all();
}

void TaskManagerCore::PublishBusyWorkers(std::uint64_t running) const noexcept {
    if (auto* logger = logger::default_logger()) logger->SetWorkerCounts(running, m_numThreads);
}

void TaskManagerCore::RunJob(WorkerContext& context, JobPackage& package) {
    const std::shared_ptr<Job>& job = package.m_job;
    const std::uint64_t id = package.m_jobID;
    const auto worker = static_cast<std::int32_t>(context.number);
    ThreadListObject& record = context.record;

    job->m_runningWorker.store(worker);
    {
        std::lock_guard lock(record.m_jobMutex);
        record.m_jobID = id;
        record.m_job = job;
    }
    // Read before this job leaves the pending count, so the deadline is renewed
    // whenever anything was waiting.
    const bool wasPending = m_numPendingJobs.load() != 0;
    if (Watchdog* watchdog = Watchdog::Instance()) watchdog->StartManagerJobKickTimer(wasPending);

    ThreadNameScope jobName("TaskManager:%d:%zu", worker, id);
    JobText text;
    job->ToString(text);

    const std::uint64_t pending = m_numPendingJobs.fetch_sub(1) - 1;
    const std::uint64_t running = m_numRunningJobs.fetch_add(1) + 1;
    RaiseMark(m_maxRunningJobs, running);
    if (pending != 0 && running >= m_numRunningThreads.load())
        QDRM_LOG_DEBUG(kTaskSection, "Note: All %zu workers now busy : %zu waiting jobs",
                       static_cast<std::size_t>(m_numRunningThreads.load()), static_cast<std::size_t>(pending));
    PublishBusyWorkers(running);
    {
        std::lock_guard lock(record.m_jobMutex);
        TaskManager::RunningJobInfo& info = record.m_runningJob;
        info.workerNumber = worker;
        info.jobID = id;
        info.name = text.view();
        info.startTime = std::chrono::steady_clock::now();
        record.m_hasRunningJob = true;
    }
    QDRM_LOG_DEBUG(kTaskSection, "Job START %zu : %s : %zu pending, %zu running", static_cast<std::size_t>(id),
                   text.c_str(), static_cast<std::size_t>(pending), static_cast<std::size_t>(running));

    const bool run = !job->m_aborted.load();
    if (run) {
        try {
            if (!RunGuarded(context.signalMask, [&job] { job->run(); }))
                QDRM_LOG_ERROR("SEH Exception in task %zu %s", static_cast<std::size_t>(id), text.c_str());
        } catch (const std::exception& e) {
            QDRM_LOG_ERROR("Exception in task %zu %s : %s", static_cast<std::size_t>(id), text.c_str(), e.what());
        }
    }
    job->m_runningWorker.store(0);

    const std::uint64_t stillRunning = m_numRunningJobs.fetch_sub(1) - 1;
    PublishBusyWorkers(stillRunning);
    {
        std::lock_guard lock(record.m_jobMutex);
        record.m_hasRunningJob = false;
        record.m_jobID = 0;
        record.m_job.reset();
    }
    QDRM_LOG_DEBUG(kTaskSection, "Job FINISH %zu : %s : %zu pending, %zu running", static_cast<std::size_t>(id),
                   text.c_str(), static_cast<std::size_t>(m_numPendingJobs.load()),
                   static_cast<std::size_t>(stillRunning));
    if (std::shared_ptr<TaskList> list = job->m_taskList.lock())
        run ? list->NotifyComplete(job) : list->NotifyDropped(job);
    else
        QDRM_LOG_DEBUG(kTaskSection, "TaskManager: Deleting job %s", text.c_str());
    if (auto* logger = logger::default_logger()) logger->Flush(false);
}

bool TaskManagerCore::CreateTemporaryThreads(bool kick) {
    std::lock_guard lock(m_tempThreadsMutex);
    if (IsShutDown()) return false;
    const std::uint64_t runningThreads = m_numRunningThreads.load();
    const std::uint64_t runningJobs = m_numRunningJobs.load();
    const std::uint64_t waiting = m_numWaitingThreads.load();
    const std::size_t queued = m_jobs.SizeApprox();
    std::size_t count = 4;
    if (kick) {
        const std::uint64_t idle = runningThreads > runningJobs ? runningThreads - runningJobs : 0;
        if (m_numPendingJobs.load() <= idle) return false;
        count = queued;
    } else if (waiting < runningThreads && runningThreads >= m_numThreads + 16 + m_numParked.load()) {
        return false;
    }
    // Past the ceiling further jobs wait for a worker: hundreds of threads for a queue of
    // abandoned requests cost more than the wait. Workers waiting for their lane job's
    // turn take no job meanwhile: the ceiling leaves them aside.
    const std::uint64_t temporary = m_tempThreads.size();
    const std::uint64_t ceiling = TaskManager::kMaxTemporaryWorkers + m_numParked.load();
    if (temporary >= ceiling) {
        QDRM_LOG_DEBUG(kTaskSection, "No more temporary workers: %zu run already", static_cast<std::size_t>(temporary));
        return false;
    }
    count = std::min<std::size_t>(count, ceiling - temporary);
    QDRM_LOG_INFO("Creating %zu temporary workers%s (%zu waiting threads, %zu running jobs, ~%zu queued jobs)", count,
                  kick ? " for KICK" : "", static_cast<std::size_t>(waiting), static_cast<std::size_t>(runningJobs),
                  queued);
    // A refusal must not escape: callers are a worker about to wait, which would stay
    // counted as waiting, and the watchdog's thread, which would end.
    std::size_t started = 0;
    try {
        for (; started < count; ++started) StartWorker(m_tempThreads, true);
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Could not start a temporary worker (%zu of %zu started) : %s", started, count, e.what());
    }
    return true;
}

void TaskManagerCore::Park(bool parked) {
    if (!parked) {
        DecrementWaitingThreads();
        m_numParked.fetch_sub(1);
        return;
    }
    m_numParked.fetch_add(1);
    IncrementWaitingThreads();
    std::lock_guard lock(m_tempThreadsMutex);
    StartWorkerInPlaceOfParked();
}

void TaskManagerCore::StartWorkerInPlaceOfParked() {
    if (IsShutDown()) return;
    // The job given the turn, or another, waits in the queue with no worker free.
    const std::uint64_t threads = m_numRunningThreads.load(), jobs = m_numRunningJobs.load();
    if (m_numPendingJobs.load() <= (threads > jobs ? threads - jobs : 0)) return;
    if (m_tempThreads.size() >= TaskManager::kMaxTemporaryWorkers + m_numParked.load()) return;
    try {
        StartWorker(m_tempThreads, true);
        QDRM_LOG_DEBUG(kTaskSection, "Started a temporary worker in place of one waiting for its turn");
    } catch (const std::exception& e) {
        QDRM_LOG_DEBUG(kTaskSection, "Could not start a temporary worker : %s", e.what());
    }
}

void TaskManagerCore::Kick() {
    const std::uint64_t pending = m_numPendingJobs.load();
    if (pending == 0) return;
    QDRM_LOG_DEBUG(kTaskSection, "InitiateTaskManagerKick: There are %zu waiting threads, %zu running threads, %zu pending jobs",
                   static_cast<std::size_t>(m_numWaitingThreads.load()),
                   static_cast<std::size_t>(m_numRunningThreads.load()), static_cast<std::size_t>(pending));
    // Idle workers sleep until woken: should a wake-up ever go astray, they take what waits.
    WakeAll();
    CreateTemporaryThreads(true);
}

bool TaskManagerCore::IncrementWaitingThreads() {
    if (::pthread_equal(::pthread_self(), ThreadNameScope::s_mainThreadID)) return false;
    const std::uint64_t waiting = m_numWaitingThreads.fetch_add(1) + 1;
    RaiseMark(m_maxWaitingThreads, waiting);
    const std::uint64_t running = m_numRunningThreads.load();
    if (waiting >= running) {
        QDRM_LOG_DEBUG(kTaskSection, "There are %zu waiting threads and %zu running threads",
                       static_cast<std::size_t>(waiting), static_cast<std::size_t>(running));
        CreateTemporaryThreads(false);
    }
    return true;
}

}  // namespace qdrm::lib::detail
