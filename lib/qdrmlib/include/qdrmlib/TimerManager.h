#pragma once
// Runs named jobs after a delay, once or repeatedly, on the job pool. A timer lives
// exactly as long as some owner holds its handle: dropping the last reference cancels it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qdrmlib/InstanceTracker.h"
#include "qdrmlib/Job.h"
#include "qdrmlib/Singleton.h"
#include "qdrmlib/ThreadBits.h"

namespace qdrm::lib {

enum class TimerType {
    Normal = 0,
    Quiet = 1,  // the manager writes no debug lines about the timer
};

class TimerHandleBase : public JobPackage, public InstanceTracker<TimerHandleBase> {
public:
    // Takes a new id from the process-wide job id sequence.
    explicit TimerHandleBase(std::shared_ptr<Job> job);
    ~TimerHandleBase() override;
    TimerHandleBase(const TimerHandleBase&) = delete;
    TimerHandleBase& operator=(const TimerHandleBase&) = delete;

    // When the job is next due; guarded by the manager's m_mutex.
    std::chrono::steady_clock::time_point m_dueTime{};
    // Repeat period; 0 for a one-shot timer.
    std::chrono::nanoseconds m_period{0};
    bool m_quiet = false;
};

using TimerHandle = std::shared_ptr<TimerHandleBase>;

class TimerManager : public Singleton<TimerManager> {
public:
    struct GetPendingTimerInfoEntry {
        std::uint64_t jobID = 0;
        FixedString<24> name;
        std::chrono::steady_clock::time_point dueTime;
    };

    TimerManager();
    ~TimerManager() override;

    // A one-shot timer running `function` after `delay`, named by the printf format.
    // Empty (nothing scheduled) without a manager or while shutting down.
    static TimerHandle Add(std::chrono::nanoseconds delay, std::function<void()> function, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // As Add, without any of the manager's debug lines.
    static TimerHandle AddQuiet(std::chrono::nanoseconds delay, std::function<void()> function, const char* format,
                                ...) __attribute__((format(printf, 3, 4)));
    // Runs every `period`, first after one period.
    static TimerHandle AddRepeating(std::chrono::nanoseconds period, std::function<void()> function,
                                    const char* format, ...) __attribute__((format(printf, 3, 4)));
    TimerHandle AddImpl(std::chrono::nanoseconds delay, TimerType type, bool repeating, std::shared_ptr<Job> job);

    // Moves a waiting timer to now + delay. False without a manager, while shutting
    // down, for an empty or aborted handle, for a timer whose job is queued or running,
    // and for a one-shot timer that has already fired.
    static bool Reschedule(const TimerHandle& handle, std::chrono::nanoseconds delay);
    // As Reschedule, for a debounce that adds a new timer when this one cannot move: a
    // timer handed to the pool meanwhile is no error then. The check and the move are one
    // step under the table's lock, so no hand-over can come between them.
    static bool RescheduleIfWaiting(const TimerHandle& handle, std::chrono::nanoseconds delay);
    // `quietWhenHandedOver`: a queued or running timer gives false without the error line.
    bool RescheduleImpl(const TimerHandle& handle, std::chrono::nanoseconds delay, bool quietWhenHandedOver = false);

    // Appends every live timer in ascending job id.
    void GetPendingTimerInfo(std::vector<GetPendingTimerInfoEntry>& out) const;
    // Number of entries of the timer table.
    std::size_t NumberOfTimers() const;

    // Refuses further timers and stops the timer thread; the destructor calls it too.
    void Shutdown();

    // The next due time of a repeating timer handed over at `now`: one period on, or,
    // when that is more than half a period in the past, one period from now (missed
    // periods are skipped, not caught up).
    static std::chrono::steady_clock::time_point NextDueTime(std::chrono::steady_clock::time_point due,
                                                             std::chrono::nanoseconds period,
                                                             std::chrono::steady_clock::time_point now);

    // Wakes the timer thread for a new pass over the table.
    void Wake();

    std::map<std::uint64_t, std::weak_ptr<TimerHandleBase>> m_timers;
    mutable std::mutex m_mutex;
    ThreadBits m_thread{"Timer"};
    // Set under m_mutex; read by the timer thread at every pass.
    std::atomic<bool> m_shutdown{false};

private:
    static TimerHandle AddFormatted(std::chrono::nanoseconds delay, TimerType type, bool repeating,
                                    std::function<void()> function, const char* format, va_list args);
    static bool Refusing();
    void ThreadLoop();
    // Hands a due timer to the pool.
    void HandOver(TimerHandle timer, std::chrono::steady_clock::time_point due,
                  std::chrono::steady_clock::time_point now);
    void StartThread();

    // Wakes the timer thread only when `due` is earlier than what it waits for.
    void WakeIfEarlier(std::chrono::steady_clock::time_point due);

    // Set by Wake under the thread's mutex, so that a wake-up between the thread's
    // look at the table and its wait is not lost.
    bool m_wakeRequested = false;
    // What the timer thread waits for; the latest time point while it walks the table
    // (then every change wakes it). Guarded by the thread's mutex.
    std::chrono::steady_clock::time_point m_waitingUntil = std::chrono::steady_clock::time_point::max();
};

}  // namespace qdrm::lib
