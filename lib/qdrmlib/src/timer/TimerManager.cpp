/*
 * Hands jobs to TaskManager when their delay or period has passed, with one thread doing the
 * timing. The table m_timers holds weak references, so a waiting timer lives only as long as
 * somebody keeps its handle. Adding or rescheduling changes the table first and calls
 * WakeIfEarlier afterwards, so the walk that follows a wake-up sees the change. ThreadLoop walks
 * the table, passes due timers to HandOver and otherwise sleeps until the earliest due time.
 * m_mutex guards the table and the due times, m_conditionMutex the state of the wait; the second
 * may be taken under the first, not the other way round.
 */
#include "qdrmlib/TimerManager.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdarg>
#include <cstdlib>
#include <stdexcept>

#include "LogSections.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::lib {

namespace {

using Clock = std::chrono::steady_clock;

// Lets callers skip building job texts and durations that no debug line would show.
bool TimerDebugEnabled() {
    auto* logger = logger::default_logger();
    return logger && logger->IsEnabled(logger::level::Debug, kTimerSection);
}

// The manager, while it and the pool take timers.
TimerManager* ManagerToReschedule() {
    TimerManager* manager = TimerManager::Instance();
    if (!manager || TaskManager::m_shuttingDown.load() || manager->m_shutdown.load()) return nullptr;
    // The pool is asked only if it exists; a missing pool alone does not refuse a timer.
    if (TaskManager::Instance() && TaskManager::IsShuttingDown()) return nullptr;
    return manager;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles.

TimerHandleBase::TimerHandleBase(std::shared_ptr<Job> job) {
    m_jobID = NextJobID();
    m_job = std::move(job);
}

TimerHandleBase::~TimerHandleBase() {
    // A zero id marks a handle that has no entry in the table, so there is nothing to prune.
    if (m_jobID == 0) return;
    m_job.reset();
    // The table's weak reference is dead now; a new pass prunes it at once.
    if (TimerManager* manager = TimerManager::Instance()) manager->Wake();
}

// ---------------------------------------------------------------------------
// The manager.

TimerManager::TimerManager() { StartThread(); }

// The thread uses the table and the mutexes, so it is stopped before the members are destroyed.
TimerManager::~TimerManager() { Shutdown(); }

void TimerManager::StartThread() {
    // Without its thread no timer would ever fire: the manager is not made.
    if (!m_thread.Start([this] { ThreadLoop(); })) throw std::runtime_error("TimerManager: no thread for its timers");
}

// The largest time point stands for "no due time" and gets past the comparison in WakeIfEarlier,
// so the thread makes a new pass whatever it waits for.
void TimerManager::Wake() { WakeIfEarlier(Clock::time_point::max()); }

void TimerManager::WakeIfEarlier(Clock::time_point due) {
    {
        std::lock_guard lock(m_thread.m_conditionMutex);
        // A timer due after the one the thread waits for is found at that wake-up.
        if (due != Clock::time_point::max() && due >= m_waitingUntil) return;
        // The flag outlasts the notification: if the thread is still walking the table, its next
        // wait sees the flag and returns at once.
        m_wakeRequested = true;
    }
    m_thread.m_condition.notify_one();
}

// Tested before the job is built, so a refused timer costs no job; the caller gets an empty
// handle.
bool TimerManager::Refusing() {
    TimerManager* manager = Instance();
    return !manager || TaskManager::m_shuttingDown.load() || manager->m_shutdown.load() ||
           (TaskManager::Instance() && TaskManager::IsShuttingDown());
}

// Common path of the three public ways to add. The caller keeps ownership of args and must end it
// after the return.
TimerHandle TimerManager::AddFormatted(std::chrono::nanoseconds delay, TimerType type, bool repeating,
                                       std::function<void()> function, const char* format, va_list args) {
    if (Refusing()) return {};
    auto job = std::make_shared<JobWrapper>(std::move(function), format, args);
    TimerManager* manager = Instance();
    return manager ? manager->AddImpl(delay, type, repeating, std::move(job)) : TimerHandle{};
}

// Fires once. The caller has to keep the returned handle: dropping it before the timer is due
// cancels the timer.
TimerHandle TimerManager::Add(std::chrono::nanoseconds delay, std::function<void()> function, const char* format,
                              ...) {
    va_list args;
    va_start(args, format);
    TimerHandle handle = AddFormatted(delay, TimerType::Normal, false, std::move(function), format, args);
    va_end(args);
    return handle;
}

// As Add, but the timer's adding, waiting and handing over leave no debug lines. The warning about
// a negative delay still appears.
TimerHandle TimerManager::AddQuiet(std::chrono::nanoseconds delay, std::function<void()> function,
                                   const char* format, ...) {
    va_list args;
    va_start(args, format);
    TimerHandle handle = AddFormatted(delay, TimerType::Quiet, false, std::move(function), format, args);
    va_end(args);
    return handle;
}

// The first run comes one full period after the call. A period of zero gives a one-shot timer,
// because HandOver takes a zero m_period to mean no repetition.
TimerHandle TimerManager::AddRepeating(std::chrono::nanoseconds period, std::function<void()> function,
                                       const char* format, ...) {
    va_list args;
    va_start(args, format);
    TimerHandle handle = AddFormatted(period, TimerType::Normal, true, std::move(function), format, args);
    va_end(args);
    return handle;
}

TimerHandle TimerManager::AddImpl(std::chrono::nanoseconds delay, TimerType type, bool repeating,
                                  std::shared_ptr<Job> job) {
    // A negative delay is reported but accepted: the due time lies in the past, so the next pass
    // hands the timer over.
    if (delay.count() < 0) {
        JobText text;
        FixedString<32> duration;
        QDRM_LOG_WARN("Negative Timer (%s) added : %s", chrono::PrettyDuration(duration, delay), job->ToString(text));
    }
    if (!m_thread.IsRunning() && !m_shutdown.load()) {
        QDRM_LOG_ERROR("TimerManager thread is not running! Trying to recover");
        std::lock_guard lock(m_mutex);
        // Looked at again under the mutex, so that of several threads adding at once only one
        // restarts the thread.
        if (!m_thread.IsRunning()) {
            // The timers in the table would be lost with the thread.
            if (!m_timers.empty()) std::abort();
            // ThreadBits::Start asserts that no joinable thread object is left, so the ended one
            // is let go first.
            if (m_thread.m_thread.joinable()) m_thread.m_thread.detach();
            StartThread();
        }
    }

    auto handle = std::make_shared<TimerHandleBase>(std::move(job));
    const Clock::time_point now = Clock::now();
    // Once in the table the timer thread may move the due time on, so it is not read back.
    const Clock::time_point due = now + delay;
    // No lock is needed for these fields yet: other threads can reach the handle only through the
    // table.
    handle->m_dueTime = due;
    if (repeating) handle->m_period = delay;
    if (type == TimerType::Quiet) {
        handle->m_quiet = true;
    } else if (TimerDebugEnabled()) {
        JobText text;
        FixedString<32> duration;
        QDRM_LOG_DEBUG(kTimerSection, "TimerManager::Add : Job %zu = %s - due in %s", static_cast<std::size_t>(handle->m_jobID),
                       handle->m_job->ToString(text), chrono::PrettyDuration(duration, due - now));
    }
    {
        std::lock_guard lock(m_mutex);
        // Shutdown sets the flag under this same mutex, so no timer can enter the table after it.
        if (m_shutdown.load()) return {};
        m_timers.insert_or_assign(handle->m_jobID, handle);
    }
    WakeIfEarlier(due);
    return handle;
}

bool TimerManager::Reschedule(const TimerHandle& handle, std::chrono::nanoseconds delay) {
    TimerManager* manager = ManagerToReschedule();
    return manager && manager->RescheduleImpl(handle, delay);
}

// For callers that expect to lose the race against the hand-over: the result is the same false as
// from Reschedule, without the error line.
bool TimerManager::RescheduleIfWaiting(const TimerHandle& handle, std::chrono::nanoseconds delay) {
    TimerManager* manager = ManagerToReschedule();
    return manager && manager->RescheduleImpl(handle, delay, true);
}

// The delay counts from now, not from the old due time, and the period stays as it was. A timer
// with a 10 s period that is put off by 20 s runs after 20 s and then about 30 s from now.
bool TimerManager::RescheduleImpl(const TimerHandle& handle, std::chrono::nanoseconds delay, bool quietWhenHandedOver) {
    Clock::time_point due;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutdown.load() || !handle || !handle->m_job) return false;
        if (handle->m_job->m_aborted.load()) return false;
        // HandOver stores -1 here under m_mutex, so a timer already passed to the pool is refused
        // even before a worker has begun it.
        if (handle->m_job->m_runningWorker.load() != 0) {
            if (!quietWhenHandedOver) QDRM_LOG_ERROR("Can't reschedule running timer");
            return false;
        }
        // A one-shot timer that has fired has left the table and will not run again.
        if (m_timers.find(handle->m_jobID) == m_timers.end()) return false;
        due = handle->m_dueTime = Clock::now() + delay;
    }
    // Moving a timer to a later time needs no wake-up. If the thread waits for 5 s and the timer
    // moves to 8 s, it wakes at 5 s, finds nothing due and waits again.
    WakeIfEarlier(due);
    return true;
}

// Appends to out without clearing it. Entries whose handle is gone are skipped but left for the
// timer thread to prune.
void TimerManager::GetPendingTimerInfo(std::vector<GetPendingTimerInfoEntry>& out) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, weak] : m_timers) {
        TimerHandle handle = weak.lock();
        if (!handle) continue;
        GetPendingTimerInfoEntry entry;
        entry.jobID = id;
        if (handle->m_job) {
            JobText text;
            entry.name = std::string_view(handle->m_job->ToString(text));
        }
        entry.dueTime = handle->m_dueTime;
        out.push_back(std::move(entry));
    }
}

// May count timers whose handles are already gone, until the next pass prunes them.
std::size_t TimerManager::NumberOfTimers() const {
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

// Timers still in the table are neither run nor removed. A second call returns at once, without
// waiting for the thread to end.
void TimerManager::Shutdown() {
    {
        std::lock_guard lock(m_mutex);
        if (m_shutdown.load()) return;
        m_shutdown.store(true);
        if (!m_timers.empty()) QDRM_LOG_WARN("TimerManager::Shutdown with %zu active timers", m_timers.size());
    }
    // Called without m_mutex: Stop waits for the thread, which may need that mutex to finish its
    // pass.
    m_thread.Stop();
}

// Keeps a repeating timer on its original beat unless it is more than half a period late. With due
// 100 and period 10, now 104 gives 110; now 114 also gives 110, which is run at once to catch up;
// now 116 gives 126, a new beat counted from now.
Clock::time_point TimerManager::NextDueTime(Clock::time_point due, std::chrono::nanoseconds period,
                                            Clock::time_point now) {
    Clock::time_point next = due + period;
    if (next < now - period / 2) next = now + period;
    return next;
}

void TimerManager::ThreadLoop() {
    std::uint64_t waitedFor = 0;
    while (!m_shutdown.load() && !m_thread.m_stop.load()) {
        {
            // Reset before the walk, not after it: a request that arrives during the walk must
            // survive until the wait. With m_waitingUntil at its maximum, a timer added meanwhile
            // counts as earlier and sets the flag.
            std::lock_guard lock(m_thread.m_conditionMutex);
            m_wakeRequested = false;
            m_waitingUntil = Clock::time_point::max();
        }
        // Every timer already due is handed over in this pass, earliest first (ties by
        // job id, the table's order), so that many timers due at once cost one walk.
        boost::container::small_vector<std::pair<Clock::time_point, TimerHandle>, 8> dueNow;
        TimerHandle earliest;
        Clock::time_point due{};
        Clock::time_point now;
        {
            std::lock_guard lock(m_mutex);
            now = Clock::now();
            for (auto it = m_timers.begin(); it != m_timers.end();) {
                TimerHandle handle = it->second.lock();
                if (!handle || !handle->m_job) {
                    it = m_timers.erase(it);
                    continue;
                }
                if (now >= handle->m_dueTime) {
                    dueNow.emplace_back(handle->m_dueTime, std::move(handle));
                } else if (!earliest || handle->m_dueTime < due) {
                    due = handle->m_dueTime;
                    earliest = std::move(handle);
                }
                ++it;
            }
        }
        if (!dueNow.empty()) {
            // A timer not yet due must not be kept alive while the others are handed over.
            earliest.reset();
            std::stable_sort(dueNow.begin(), dueNow.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& [dueTime, timer] : dueNow) HandOver(std::move(timer), dueTime, now);
            // Repeating timers have new due times now, so the earliest one has to be looked for
            // again.
            continue;
        }
        // The wait holds no reference to the timer: its owner may drop it meanwhile,
        // which must cancel it, not keep it alive until it is due.
        std::uint64_t id = 0;
        bool quiet = false;
        // Filled while the job can still be reached; it stays empty for a quiet timer or one
        // already announced, and then nothing is logged.
        JobText text;
        if (earliest) {
            id = earliest->m_jobID;
            quiet = earliest->m_quiet;
            if (id != waitedFor && !quiet && TimerDebugEnabled()) earliest->m_job->ToString(text);
            earliest.reset();  // may destroy the handle, which wakes this thread: not under its mutex
        }
        std::unique_lock lock(m_thread.m_conditionMutex);
        // Stop sets only m_stop, so the predicate tests that too.
        const auto woken = [this] { return m_wakeRequested || m_thread.m_stop.load(); };
        if (id != 0) {
            if (id != waitedFor) {
                waitedFor = id;
                if (!text.empty()) {
                    FixedString<32> duration;
                    QDRM_LOG_DEBUG(kTimerSection, "TimerManager : waiting for %s to run Job %zu : %s",
                                   chrono::PrettyDuration(duration, due - now), static_cast<std::size_t>(id),
                                   text.c_str());
                }
            }
            // Set under the mutex that WakeIfEarlier takes, so an earlier timer is either seen by
            // the predicate or compared with this time.
            m_waitingUntil = due;
            m_thread.m_condition.wait_until(lock, due, woken);
        } else {
            // With an empty table the thread looks again after a second. A timer added now and due
            // in 5 s causes no wake-up; that next pass finds it.
            m_waitingUntil = Clock::now() + std::chrono::seconds(1);
            m_thread.m_condition.wait_until(lock, m_waitingUntil, woken);
        }
    }
}

// Takes one due timer out of the waiting state. The walk has released m_mutex by now, so
// everything it found is checked again here.
void TimerManager::HandOver(TimerHandle timer, Clock::time_point due, Clock::time_point now) {
    const bool quiet = timer->m_quiet;
    const std::uint64_t id = timer->m_jobID;
    const bool logging = !quiet && TimerDebugEnabled();
    JobText text;
    if (logging) {
        timer->m_job->ToString(text);
        FixedString<32> duration;
        QDRM_LOG_DEBUG(kTimerSection, "TimerManager : Found Job %zu which is overdue by %s : %s",
                       static_cast<std::size_t>(id), chrono::PrettyDuration(duration, now - due), text.c_str());
    }
    if (m_shutdown.load() || m_thread.m_stop.load()) return;

    std::unique_lock lock(m_mutex);
    // The next due time counts from when the lock was had, not from before a wait for it.
    now = Clock::now();
    auto entry = m_timers.find(id);
    // Gone, or rescheduled since the walk found it due.
    if (entry == m_timers.end() || timer->m_dueTime > now) return;
    if (logging)
        QDRM_LOG_DEBUG(kTimerSection, "TimerManager : Passing Job %zu to TaskManager : %s", static_cast<std::size_t>(id),
                       text.c_str());
    // The due time moves on, or the entry goes, before the pool gets the timer; otherwise the next
    // pass would find it due again.
    if (timer->m_period.count() != 0)
        timer->m_dueTime = NextDueTime(timer->m_dueTime, timer->m_period, now);
    else
        m_timers.erase(entry);
    if (timer->m_job) {
        timer->m_job->m_runningWorker.store(-1);
        // The pool is called without m_mutex, so adding and rescheduling need not wait for it.
        lock.unlock();
        TaskManager::Add(std::move(timer));
    } else {
        QDRM_LOG_DEBUG(kTimerSection, "TimerManager : Job %zu is no longer in the queue", static_cast<std::size_t>(id));
    }
}

}  // namespace qdrm::lib
