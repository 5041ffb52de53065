#include "qdrmhttp/server/MemoryTrim.h"

#include <malloc.h>

namespace qdrm::http {

void MemoryTrim::Open(std::size_t connections) {
    if (connections > m_height) {
        m_height = connections;
        return;
    }
    if (m_height < kSmallestHeight || connections * 2 > m_height) return;
    m_height = connections;
    // One trim for the wave: it runs once the wave is over.
    if (m_pending && lib::TimerManager::RescheduleIfWaiting(m_pending, kDelay)) return;
    m_pending = lib::TimerManager::AddQuiet(
        kDelay,
        [trims = m_trims] {
            ::malloc_trim(0);
            trims->fetch_add(1);
        },
        "Memory trim");
}

}  // namespace qdrm::http
