#include "qdrmlib/WaitSignal.h"

#include <algorithm>
#include <vector>

namespace qdrm::lib {

namespace {

// The signals being waited on, once per wait. Its lock comes before a signal's own:
// NotifyAll holds it while it notifies, so a signal it found lives until the wait that
// counted it has ended.
std::mutex g_waitedMutex;
std::vector<const WaitSignal*> g_waited;

}  // namespace

void WaitSignal::Notify() const noexcept {
    // Notified under the lock: a waiter that sees the change may end and take the signal
    // (and its owner) with it the moment the lock is free.
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_changed.notify_all();
    for (const WaitSignal* to : m_relays) to->Notify();
}

void WaitSignal::NotifyAll() noexcept {
    std::lock_guard lock(g_waitedMutex);
    for (const WaitSignal* signal : g_waited) signal->Notify();
}

std::uint64_t WaitSignal::Mark() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

bool WaitSignal::SleepPast(std::uint64_t mark, std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, until, [&] { return m_generation != mark; });
}

bool WaitSignal::WaitUntil(const std::function<bool()>& ready, std::chrono::steady_clock::time_point until) const {
    for (bool timeLeft = true;;) {
        const std::uint64_t mark = Mark();
        if (ready()) return true;
        if (!timeLeft) return false;
        timeLeft = SleepPast(mark, until) || std::chrono::steady_clock::now() < until;
    }
}

WaitSignal::Waiting::Waiting(const WaitSignal& signal) : m_signal(signal) {
    std::lock_guard lock(g_waitedMutex);
    g_waited.push_back(&m_signal);
}

WaitSignal::Waiting::~Waiting() {
    std::lock_guard lock(g_waitedMutex);
    g_waited.erase(std::find(g_waited.begin(), g_waited.end(), &m_signal));
}

WaitSignal::Relay::Relay(const WaitSignal& from, const WaitSignal& to) : m_from(from), m_to(to) {
    std::lock_guard lock(m_from.m_mutex);
    m_from.m_relays.push_back(&m_to);
}

WaitSignal::Relay::~Relay() {
    std::lock_guard lock(m_from.m_mutex);
    m_from.m_relays.erase(std::find(m_from.m_relays.begin(), m_from.m_relays.end(), &m_to));
}

}  // namespace qdrm::lib
