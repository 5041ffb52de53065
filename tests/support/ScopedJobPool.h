#pragma once
// The job pool and the timer thread for one test: made on construction, destroyed
// (timers first) when the scope ends.
#include <chrono>
#include <cstdint>

#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::test {

class ScopedJobPool {
public:
    explicit ScopedJobPool(std::uint64_t workers = 4) {
        lib::TaskManager::Timing timing;
        timing.shutdownWait = std::chrono::seconds(5);
        timing.idleWait = std::chrono::milliseconds(100);
        lib::TaskManager::Create(workers, timing);
        lib::TimerManager::Create();
    }
    ~ScopedJobPool() {
        lib::TimerManager::Destroy();
        lib::TaskManager::Destroy();
    }
    ScopedJobPool(const ScopedJobPool&) = delete;
    ScopedJobPool& operator=(const ScopedJobPool&) = delete;
};

}  // namespace qdrm::test
