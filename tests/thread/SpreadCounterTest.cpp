#include "qdrmlib/SpreadCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using qdrm::lib::SpreadCounter;

// More threads than the counter has slots, so that some share one, and a reader that
// sums while they add: no addition is lost and the sum never goes back.
TEST(SpreadCounter, ManyThreadsAddingLoseNothingAndTheSumOnlyGrows) {
    SpreadCounter counter;
    constexpr int kThreads = 24;
    constexpr int kAdds = 20000;
    std::atomic<bool> done{false};
    std::uint64_t last = 0;
    bool wentBack = false;
    std::thread reader([&] {
        while (!done.load()) {
            const std::uint64_t now = counter.Load();
            if (now < last) wentBack = true;
            last = now;
        }
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&counter, t] {
            for (int i = 0; i < kAdds; ++i) counter.Add(static_cast<std::uint64_t>(t + 1));
        });
    for (auto& adder : adders) adder.join();
    done.store(true);
    reader.join();
    EXPECT_FALSE(wentBack);
    EXPECT_EQ(counter.Load(), static_cast<std::uint64_t>(kAdds) * kThreads * (kThreads + 1) / 2);
}
