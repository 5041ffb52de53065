#pragma once
// Counts the live objects of one type, for the status console.
#include <atomic>
#include <cstdint>

namespace qdrm::lib {

template <typename T>
class InstanceTracker {
public:
    InstanceTracker() noexcept { m_instances.fetch_add(1, std::memory_order_relaxed); }
    InstanceTracker(const InstanceTracker&) noexcept : InstanceTracker() {}
    InstanceTracker& operator=(const InstanceTracker&) noexcept { return *this; }
    virtual ~InstanceTracker() { m_instances.fetch_sub(1, std::memory_order_relaxed); }

    static inline std::atomic<std::int32_t> m_instances{0};
};

}  // namespace qdrm::lib
