#pragma once
// What a thread waits on while another thread changes the state it waits for: the
// changer calls Notify() after each change, and TaskManager::WaitUntilCondition looks at
// its condition again only then, so a waiting thread costs nothing. A look that misses a
// change made just before the wait began is no lost wake-up: the wait takes the signal's
// mark before it looks, and any Notify after the change moves the mark on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qdrm::lib {

class WaitSignal {
public:
    WaitSignal() = default;
    WaitSignal(const WaitSignal&) = delete;
    WaitSignal& operator=(const WaitSignal&) = delete;

    // Wakes every wait on this signal to look again; called after the change (it may be
    // called with the changer's own locks held: the signal's lock is taken last).
    void Notify() const noexcept;
    // Wakes every wait on any signal: for what every wait watches beside its own state
    // (the stop of the process, a client that left), set before this is called.
    static void NotifyAll() noexcept;

    // Waits until `ready` holds (true) or `until` passes (false, after a last look),
    // looking at the start and after each Notify; for waits that must not end at the
    // process's stop (TaskManager::WaitUntilCondition ends then).
    bool WaitUntil(const std::function<bool()>& ready, std::chrono::steady_clock::time_point until) const;

    // The wait's steps, for TaskManager::WaitUntilCondition: the mark before a look, and
    // the sleep until a Notify after that mark or `until` (false when the time ran out).
    std::uint64_t Mark() const;
    bool SleepPast(std::uint64_t mark, std::chrono::steady_clock::time_point until) const;

    // Counts the signal as waited on for the life of the scope, so that NotifyAll wakes it.
    class Waiting {
    public:
        explicit Waiting(const WaitSignal& signal);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        const WaitSignal& m_signal;
    };

    // For the life of the scope every Notify of `from` notifies `to` too: a wait on a
    // whole made of parts (a dynamic hub of local ones) is woken by each part's change.
    // `from`'s lock comes before `to`'s, so relays never form a ring.
    class Relay {
    public:
        Relay(const WaitSignal& from, const WaitSignal& to);
        ~Relay();
        Relay(const Relay&) = delete;
        Relay& operator=(const Relay&) = delete;

    private:
        const WaitSignal& m_from;
        const WaitSignal& m_to;
    };

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable std::uint64_t m_generation = 0;
    mutable std::vector<const WaitSignal*> m_relays;
};

}  // namespace qdrm::lib
