#include "qdrmlib/SpreadCounter.h"

namespace qdrm::lib {

namespace {

// Threads take slots in turn, the first time they add to any counter.
std::size_t ThreadSlot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

}  // namespace

void SpreadCounter::Add(std::uint64_t amount) noexcept {
    m_slots[ThreadSlot() % kSlots].value.fetch_add(amount, std::memory_order_relaxed);
}

std::uint64_t SpreadCounter::Load() const noexcept {
    std::uint64_t sum = 0;
    for (const Slot& slot : m_slots) sum += slot.value.load(std::memory_order_relaxed);
    return sum;
}

}  // namespace qdrm::lib
