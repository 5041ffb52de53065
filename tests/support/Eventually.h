#pragma once
// Waits for something another thread brings about, looking every millisecond.
#include <chrono>
#include <functional>
#include <thread>

namespace qdrm::test {

// True once `done` holds; false when it never did within the limit.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qdrm::test
