#pragma once
// What all connections together may hold of what their peers send or leave unread:
// texts being received, request bodies, replies waiting to be written. Each limit of one
// connection is sound alone, but many hostile connections at once would still add up;
// so each connection takes what it holds past a small free part from one budget of the
// process, and a connection that cannot have more is refused and closed. Small requests
// stay within the free part and always proceed. Connections from other computers share
// all but a part of the budget, which stays for this computer's clients.
#include <atomic>
#include <cstddef>

#include "qdrmhttp/server/SessionLimits.h"

namespace boost::asio::ip {
class address;
}

namespace qdrm::http {

// Whose buffer takes from a budget.
enum class Claimant {
    ThisComputer,
    // A client of another computer: it may take the budget but for the part kept for
    // this computer's clients.
    OtherComputer,
};

// The claimant a client at `peer` is.
Claimant ClaimantOf(const boost::asio::ip::address& peer);

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit = kMemoryBudget) noexcept : m_limit(limit) {}

    // The budget every connection of this process shares.
    static MemoryBudget& Process() noexcept;

    // Takes `bytes` from the budget; false, taking nothing, when that would pass the limit
    // (for another computer's client, the limit less the part kept for this computer).
    bool Take(std::size_t bytes, Claimant claimant = Claimant::ThisComputer) noexcept {
        return Replace(0, bytes, claimant);
    }
    // Takes `to` bytes in place of `from` taken before; false, changing nothing, when `to`
    // would pass the limit beside what the others took.
    bool Replace(std::size_t from, std::size_t to, Claimant claimant = Claimant::ThisComputer) noexcept;
    // Takes `bytes` even past the limit, for memory that is held whatever the budget says:
    // more is then refused until enough was given back.
    void TakeAnyway(std::size_t bytes, Claimant claimant = Claimant::ThisComputer) noexcept;
    void GiveBack(std::size_t bytes, Claimant claimant = Claimant::ThisComputer) noexcept;
    // A limit lowered below what is taken refuses more until enough was given back.
    void SetLimit(std::size_t limit) noexcept { m_limit.store(limit, std::memory_order_relaxed); }
    std::size_t Limit() const noexcept { return m_limit.load(std::memory_order_relaxed); }
    // What other computers' clients may take together.
    std::size_t LimitForOtherComputers() const noexcept { return Limit() - Limit() / kBudgetKeptForThisComputer; }
    std::size_t Taken() const noexcept { return m_taken.load(std::memory_order_relaxed); }
    std::size_t TakenByOtherComputers() const noexcept { return m_takenAfar.load(std::memory_order_relaxed); }

private:
    // Replaces `from` bytes of `taken` by `to` within `limit`.
    static bool ReplaceWithin(std::atomic<std::size_t>& taken, std::size_t from, std::size_t to,
                              std::size_t limit) noexcept;

    std::atomic<std::size_t> m_limit;
    std::atomic<std::size_t> m_taken{0};
    // What other computers' clients took, counted in m_taken too.
    std::atomic<std::size_t> m_takenAfar{0};
};

// One buffer's part of a budget: the buffer may hold `free` bytes without it, and
// covers whatever more it holds from the budget. Used by one thread at a time.
class BudgetShare {
public:
    explicit BudgetShare(MemoryBudget& budget = MemoryBudget::Process(), std::size_t free = kFreeBufferBytes,
                         Claimant claimant = Claimant::ThisComputer) noexcept
        : m_budget(budget), m_free(free), m_claimant(claimant) {}
    // A share of the process's budget for a buffer of `claimant`'s.
    explicit BudgetShare(Claimant claimant) noexcept : BudgetShare(MemoryBudget::Process(), kFreeBufferBytes, claimant) {}
    ~BudgetShare() { Cover(0); }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // Lets the buffer hold `bytes` in all: takes the difference from the budget or gives
    // it back. False, changing nothing, when the budget lacks what more it needs.
    bool Cover(std::size_t bytes) noexcept;
    // As Cover, taking what more it needs even past the budget's limit.
    void CoverAnyway(std::size_t bytes) noexcept;
    // What the buffer holds in all, as last covered.
    std::size_t Covered() const noexcept { return m_covered; }
    // As Cover, for a buffer that grows by one handed on from `other` (if any), which
    // counted it all along: what `other` took becomes this share's, leaving it nothing,
    // and counts as room, as if the handed buffer had never been counted. False, changing
    // neither share, when the budget has no room for `bytes` beside what the other
    // buffers hold. Both shares are of one budget and one claimant.
    bool CoverTakingOver(BudgetShare* other, std::size_t bytes) noexcept;
    // As CoverTakingOver, taking what more it needs even past the budget's limit.
    void CoverAnywayTakingOver(BudgetShare* other, std::size_t bytes) noexcept;
    // What this buffer took from the budget.
    std::size_t Taken() const noexcept { return m_taken; }

private:
    MemoryBudget& m_budget;
    const std::size_t m_free;
    const Claimant m_claimant;
    std::size_t m_taken = 0;
    std::size_t m_covered = 0;
};

}  // namespace qdrm::http
