#pragma once
// Gives the memory of many connections back to the system once they have gone. The
// allocator keeps what it freed in the arenas of the threads that used it: after a flood
// of clients had left, the service stayed as large as at its height. When the connections
// open fell to half of their height since the last trim (a height of some size), one trim
// runs on the job pool a moment later, once the wave has ended. The trim gives back the
// free pages within each arena, but not the free top of an arena other than the first,
// which the allocator trims only when a large block is freed into it: the number of arenas
// is capped for that (ServerAllocator.h), so that what stays is a few megabytes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "qdrmlib/TimerManager.h"

namespace qdrm::http {

class MemoryTrim {
public:
    // Heights below this are not worth a trim.
    static constexpr std::size_t kSmallestHeight = 64;
    static constexpr std::chrono::seconds kDelay{2};

    MemoryTrim() = default;
    MemoryTrim(const MemoryTrim&) = delete;
    MemoryTrim& operator=(const MemoryTrim&) = delete;

    // Connections are open now (one more, or one fewer). Called under the caller's lock,
    // one call at a time.
    void Open(std::size_t connections);
    // How many trims ran.
    std::size_t Trims() const noexcept { return m_trims->load(); }

private:
    // The most connections open since the last trim.
    std::size_t m_height = 0;
    lib::TimerHandle m_pending;
    // Shared with the trim's job, which may outlive this.
    const std::shared_ptr<std::atomic<std::size_t>> m_trims = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace qdrm::http
