#pragma once
// Polls a condition with a deadline: for states that no callback announces.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace qdrm::test {

// Polls until `done` holds; false when it never did within the limit. The first looks
// come a millisecond apart, and the pause doubles up to 50 ms: a state that comes at once
// is seen at once, while a long wait (whose look may start a program or read a whole log)
// costs twenty looks a second, not a thousand. `longestPause` caps the pause lower for a
// state that must be seen soon after it comes.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds longestPause = std::chrono::milliseconds(50)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(1);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now > until) return false;
        // The last look comes at the deadline, not a pause past it.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
        pause = std::min(pause * 2, longestPause);
    }
    return true;
}

}  // namespace qdrm::test
