#include "qdrmhttp/server/MemoryBudget.h"

namespace qdrm::http {

MemoryBudget& MemoryBudget::Process() noexcept {
    static MemoryBudget budget;
    return budget;
}

bool MemoryBudget::Take(std::size_t bytes) noexcept {
    std::size_t taken = m_taken.load(std::memory_order_relaxed);
    do {
        if (bytes > Limit() || taken > Limit() - bytes) return false;
    } while (!m_taken.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::GiveBack(std::size_t bytes) noexcept { m_taken.fetch_sub(bytes, std::memory_order_relaxed); }

bool BudgetShare::Cover(std::size_t bytes) noexcept {
    const std::size_t needed = bytes > m_free ? bytes - m_free : 0;
    // Every request covers its share two or three times, mostly with nothing to change:
    // the process-wide count, which every network thread writes, is left alone then.
    if (needed > m_taken) {
        if (!m_budget.Take(needed - m_taken)) return false;
    } else if (needed < m_taken) {
        m_budget.GiveBack(m_taken - needed);
    }
    m_taken = needed;
    return true;
}

void BudgetShare::CoverAnyway(std::size_t bytes) noexcept {
    if (Cover(bytes)) return;
    const std::size_t needed = bytes - m_free;
    m_budget.TakeAnyway(needed - m_taken);
    m_taken = needed;
}

}  // namespace qdrm::http
