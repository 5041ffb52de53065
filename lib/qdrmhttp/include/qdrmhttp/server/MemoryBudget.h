#pragma once
// What all connections together may hold of what their peers send or leave unread:
// texts being received, request bodies, replies waiting to be written. Each limit of one
// connection is sound alone, but many hostile connections at once would still add up;
// so each connection takes what it holds past a small free part from one budget of the
// process, and a connection that cannot have more is refused and closed. Small requests
// stay within the free part and always proceed.
#include <atomic>
#include <cstddef>

#include "qdrmhttp/server/SessionLimits.h"

namespace qdrm::http {

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit = kMemoryBudget) noexcept : m_limit(limit) {}

    // The budget every connection of this process shares.
    static MemoryBudget& Process() noexcept;

    // Takes `bytes` from the budget; false, taking nothing, when that would pass the limit.
    bool Take(std::size_t bytes) noexcept;
    // Takes `bytes` even past the limit, for memory that is held whatever the budget says:
    // more is then refused until enough was given back.
    void TakeAnyway(std::size_t bytes) noexcept { m_taken.fetch_add(bytes, std::memory_order_relaxed); }
    void GiveBack(std::size_t bytes) noexcept;
    // A limit lowered below what is taken refuses more until enough was given back.
    void SetLimit(std::size_t limit) noexcept { m_limit.store(limit, std::memory_order_relaxed); }
    std::size_t Limit() const noexcept { return m_limit.load(std::memory_order_relaxed); }
    std::size_t Taken() const noexcept { return m_taken.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> m_limit;
    std::atomic<std::size_t> m_taken{0};
};

// One buffer's part of a budget: the buffer may hold `free` bytes without it, and
// covers whatever more it holds from the budget. Used by one thread at a time.
class BudgetShare {
public:
    explicit BudgetShare(MemoryBudget& budget = MemoryBudget::Process(), std::size_t free = kFreeBufferBytes) noexcept
        : m_budget(budget), m_free(free) {}
    ~BudgetShare() { Cover(0); }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // Lets the buffer hold `bytes` in all: takes the difference from the budget or gives
    // it back. False, changing nothing, when the budget lacks what more it needs.
    bool Cover(std::size_t bytes) noexcept;
    // As Cover, taking what more it needs even past the budget's limit.
    void CoverAnyway(std::size_t bytes) noexcept;
    // What this buffer took from the budget.
    std::size_t Taken() const noexcept { return m_taken; }

private:
    MemoryBudget& m_budget;
    const std::size_t m_free;
    std::size_t m_taken = 0;
};

}  // namespace qdrm::http
