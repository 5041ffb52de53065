#pragma once
// The clock behind hub start times and snapshot time stamps.
#include <chrono>
#include <cstdint>

namespace qdrm::api::data {

// Nanoseconds of the monotonic clock, whose epoch is the machine's start.
inline std::int64_t MonotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace qdrm::api::data
