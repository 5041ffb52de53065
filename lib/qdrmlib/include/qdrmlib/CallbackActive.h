#pragma once
// Counts an object's callbacks in progress, so that its shutdown can wait (bounded)
// until none is running before it tears down what they use.
#include <atomic>
#include <cstdint>
#include <string>

namespace qdrm::lib {

class CallbackActive {
public:
    explicit CallbackActive(std::string name) : m_name(std::move(name)) {}
    CallbackActive(const CallbackActive&) = delete;
    CallbackActive& operator=(const CallbackActive&) = delete;

    // Waits up to `timeoutMs` for the running callbacks to end (polling every 100 ms);
    // true when none is running on return.
    bool Wait(std::int64_t timeoutMs);

    std::int32_t Active() const noexcept { return m_active.load(); }
    const std::string& Name() const noexcept { return m_name; }

private:
    friend class CallbackActiveScope;
    std::string m_name;
    std::atomic<std::int32_t> m_active{0};
};

// Marks one callback as running for as long as it exists. Create it first in the
// callback, then test the owner's stop flag.
class CallbackActiveScope {
public:
    explicit CallbackActiveScope(CallbackActive& active) : m_owner(active) { m_owner.m_active.fetch_add(1); }
    ~CallbackActiveScope() { m_owner.m_active.fetch_sub(1); }
    CallbackActiveScope(const CallbackActiveScope&) = delete;
    CallbackActiveScope& operator=(const CallbackActiveScope&) = delete;

private:
    CallbackActive& m_owner;
};

}  // namespace qdrm::lib
