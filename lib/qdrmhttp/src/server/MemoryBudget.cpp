/*
 * Keeps two process-wide counts of bytes, all that is held and the part held for peers on other
 * computers, each with its own limit. A BudgetShare remembers what one holder took beyond its free
 * amount and moves the counts only by the difference. The checked calls refuse and leave share and
 * counts as they were, while the Anyway calls may pass the limits. Bytes must go back under the
 * claimant they were taken for, or the second count drifts.
 */
#include "qdrmhttp/server/MemoryBudget.h"

#include <utility>

#include "qdrmhttp/uri/Loopback.h"

namespace qdrm::http {

Claimant ClaimantOf(const boost::asio::ip::address& peer) {
    return IsLoopbackAddress(peer) ? Claimant::ThisComputer : Claimant::OtherComputer;
}

MemoryBudget& MemoryBudget::Process() noexcept {
    static MemoryBudget budget;
    return budget;
}

// Swaps `from` bytes for `to` in one atomic step. With a limit of 100 and 90 taken, 30 may become
// 40 (60 + 40 fits) but not 50. Testing `to` first keeps `limit - to` from wrapping around.
bool MemoryBudget::ReplaceWithin(std::atomic<std::size_t>& taken, std::size_t from, std::size_t to,
                                 std::size_t limit) noexcept {
    std::size_t was = taken.load(std::memory_order_relaxed);
    do {
        // `from` is part of what was taken.
        if (to > limit || was - from > limit - to) return false;
    } while (!taken.compare_exchange_weak(was, was - from + to, std::memory_order_relaxed));
    return true;
}

bool MemoryBudget::Replace(std::size_t from, std::size_t to, Claimant claimant) noexcept {
    if (claimant == Claimant::ThisComputer) return ReplaceWithin(m_taken, from, to, Limit());
    // Another computer's bytes must fit both limits. When the second refuses, the first count is
    // put back; until then another thread may be refused for those bytes.
    if (!ReplaceWithin(m_takenAfar, from, to, LimitForOtherComputers())) return false;
    if (ReplaceWithin(m_taken, from, to, Limit())) return true;
    m_takenAfar.fetch_add(from, std::memory_order_relaxed);
    m_takenAfar.fetch_sub(to, std::memory_order_relaxed);
    return false;
}

void MemoryBudget::TakeAnyway(std::size_t bytes, Claimant claimant) noexcept {
    m_taken.fetch_add(bytes, std::memory_order_relaxed);
    if (claimant == Claimant::OtherComputer) m_takenAfar.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::GiveBack(std::size_t bytes, Claimant claimant) noexcept {
    m_taken.fetch_sub(bytes, std::memory_order_relaxed);
    if (claimant == Claimant::OtherComputer) m_takenAfar.fetch_sub(bytes, std::memory_order_relaxed);
}

bool BudgetShare::Cover(std::size_t bytes) noexcept {
    // With 100 free and 50 taken, covering 180 needs 80 and takes 30 more.
    const std::size_t needed = bytes > m_free ? bytes - m_free : 0;
    // Every request covers its share two or three times, mostly with nothing to change:
    // the process-wide count, which every network thread writes, is left alone then.
    if (needed > m_taken) {
        if (!m_budget.Take(needed - m_taken, m_claimant)) return false;
    } else if (needed < m_taken) {
        m_budget.GiveBack(m_taken - needed, m_claimant);
    }
    m_taken = needed;
    m_covered = bytes;
    return true;
}

void BudgetShare::CoverAnyway(std::size_t bytes) noexcept {
    if (Cover(bytes)) return;
    // Cover fails only when more is needed than taken, so neither subtraction can wrap.
    const std::size_t needed = bytes - m_free;
    m_budget.TakeAnyway(needed - m_taken, m_claimant);
    m_taken = needed;
    m_covered = bytes;
}

// Both shares need the same claimant, and `other` must not be this share, whose count would be
// doubled and then cleared. On refusal neither changes.
bool BudgetShare::CoverTakingOver(BudgetShare* other, std::size_t bytes) noexcept {
    if (!other) return Cover(bytes);
    const std::size_t needed = bytes > m_free ? bytes - m_free : 0;
    const std::size_t held = m_taken + other->m_taken;
    // Within what this share held alone the buffer grows freely, as with Cover.
    if (needed <= m_taken) {
        if (held > needed) m_budget.GiveBack(held - needed, m_claimant);
    } else if (!m_budget.Replace(held, needed, m_claimant)) {
        return false;
    }
    m_taken = needed;
    m_covered = bytes;
    other->m_taken = other->m_covered = 0;
    return true;
}

void BudgetShare::CoverAnywayTakingOver(BudgetShare* other, std::size_t bytes) noexcept {
    if (other) {
        // Only the holder changes here, so the process-wide counts stay; CoverAnyway then settles
        // the difference.
        m_taken += std::exchange(other->m_taken, 0);
        other->m_covered = 0;
    }
    CoverAnyway(bytes);
}

}  // namespace qdrm::http
