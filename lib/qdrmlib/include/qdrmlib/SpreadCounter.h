#pragma once
// A count that every network thread adds to, many times a second. One atomic shared by
// all of them moves its cache line from core to core at each addition; here each thread
// adds to a slot on a line of its own, and a read sums the slots. The sum only grows.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qdrm::lib {

class SpreadCounter {
public:
    SpreadCounter() = default;
    SpreadCounter(const SpreadCounter&) = delete;
    SpreadCounter& operator=(const SpreadCounter&) = delete;

    void Add(std::uint64_t amount) noexcept;
    std::uint64_t Load() const noexcept;

private:
    static constexpr std::size_t kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> value{0};
    };
    Slot m_slots[kSlots];
};

}  // namespace qdrm::lib
