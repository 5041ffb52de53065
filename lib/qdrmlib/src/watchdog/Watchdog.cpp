#include "qdrmlib/Watchdog.h"

#include <mutex>

#include "LogSections.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::lib {

namespace {

// A renewal closer than this to the armed deadline is skipped: renewals come from
// every job and would otherwise make the deadline a contended write.
constexpr std::int64_t kRenewGranularityNs = 1'000'000;

std::int64_t SteadyNow() noexcept { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

Watchdog::Watchdog(std::chrono::nanoseconds kickDelay) : m_kickDelay(kickDelay) { Start(); }

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Start() {
    std::lock_guard lock(m_startStopMutex);
    if (!m_thread.IsRunning()) m_thread.Start([this] { Loop(); });
}

void Watchdog::Stop() {
    std::lock_guard lock(m_startStopMutex);
    m_thread.Stop();
    // A pool made later starts from a disarmed deadline.
    m_kickDeadline.store(0, std::memory_order_relaxed);
}

void Watchdog::StartManagerJobKickTimer(bool arm) {
    std::int64_t current = m_kickDeadline.load(std::memory_order_relaxed);
    if (!arm) {
        // The thread finds the deadline gone when it wakes and then waits without a limit.
        if (current != 0) m_kickDeadline.store(0, std::memory_order_relaxed);
        return;
    }
    const std::int64_t deadline = SteadyNow() + m_kickDelay.count();
    if (current != 0 && deadline - current < kRenewGranularityNs) return;
    current = m_kickDeadline.exchange(deadline, std::memory_order_relaxed);
    // A later deadline is picked up when the thread wakes for the earlier one; only a
    // thread waiting without a limit needs the wake-up. Taking its mutex guarantees it
    // is either inside the wait or has not yet read the deadline.
    if (current == 0) {
        { std::lock_guard lock(m_thread.m_conditionMutex); }
        m_thread.m_condition.notify_one();
    }
}

void Watchdog::Loop() {
    std::unique_lock lock(m_thread.m_conditionMutex);
    while (!m_thread.m_stop.load()) {
        const std::int64_t deadline = m_kickDeadline.load(std::memory_order_relaxed);
        if (deadline == 0) {
            m_thread.m_condition.wait(lock);
            continue;
        }
        const std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(deadline)};
        if (std::chrono::steady_clock::now() < due) {
            m_thread.m_condition.wait_until(lock, due);
            continue;  // woken, or the deadline passed: the next pass looks again
        }
        if (m_thread.m_stop.load()) break;
        // Kick only when the deadline that passed is still the armed one.
        std::int64_t expected = deadline;
        if (!m_kickDeadline.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) continue;
        lock.unlock();
        QDRM_LOG_DEBUG(kWatchdogSection, "Watchdog: KICK");
        {
            // The hold keeps the pool from being destroyed under the kick. Not the pool's
            // singleton mutex: its destruction holds that while it stops this thread.
            const TaskManager::Hold pool;
            if (pool) pool->InitiateTaskManagerKick();
        }
        lock.lock();
    }
}

}  // namespace qdrm::lib
