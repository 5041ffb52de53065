#include "qdrmhttp/server/MemoryBudget.h"

#include "qdrmhttp/uri/Loopback.h"

namespace qdrm::http {

Claimant ClaimantOf(const boost::asio::ip::address& peer) {
    return IsLoopbackAddress(peer) ? Claimant::ThisComputer : Claimant::OtherComputer;
}

MemoryBudget& MemoryBudget::Process() noexcept {
    static MemoryBudget budget;
    return budget;
}

bool MemoryBudget::TakeWithin(std::atomic<std::size_t>& taken, std::size_t bytes, std::size_t limit) noexcept {
    std::size_t was = taken.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || was > limit - bytes) return false;
    } while (!taken.compare_exchange_weak(was, was + bytes, std::memory_order_relaxed));
    return true;
}

bool MemoryBudget::Take(std::size_t bytes, Claimant claimant) noexcept {
    if (claimant == Claimant::ThisComputer) return TakeWithin(m_taken, bytes, Limit());
    if (!TakeWithin(m_takenAfar, bytes, LimitForOtherComputers())) return false;
    if (TakeWithin(m_taken, bytes, Limit())) return true;
    m_takenAfar.fetch_sub(bytes, std::memory_order_relaxed);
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
    const std::size_t needed = bytes > m_free ? bytes - m_free : 0;
    // Every request covers its share two or three times, mostly with nothing to change:
    // the process-wide count, which every network thread writes, is left alone then.
    if (needed > m_taken) {
        if (!m_budget.Take(needed - m_taken, m_claimant)) return false;
    } else if (needed < m_taken) {
        m_budget.GiveBack(m_taken - needed, m_claimant);
    }
    m_taken = needed;
    return true;
}

void BudgetShare::CoverAnyway(std::size_t bytes) noexcept {
    if (Cover(bytes)) return;
    const std::size_t needed = bytes - m_free;
    m_budget.TakeAnyway(needed - m_taken, m_claimant);
    m_taken = needed;
}

}  // namespace qdrm::http
