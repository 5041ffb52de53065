#pragma once
// Wall-clock time stamps as text, e.g. "Tue  5 14:03:07.123,456" (log lines) or
// "Tue  5 14:03:07.123" (reports), in local time.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qdrm {

namespace detail {
// Writes the local-time text of `microseconds` since the epoch into `buffer`
// (at least 64 bytes) and returns its length.
std::size_t FormatLocalTime(char* buffer, std::int64_t microseconds, bool withMicroseconds);
}  // namespace detail

// Appends the time (or replaces the text with it when `clear` is set) and returns
// the text's characters. Safe on any number of threads at once.
template <typename Text, typename Duration>
const char* ToString(Text& out, std::chrono::time_point<std::chrono::system_clock, Duration> time, bool clear,
                     bool withMicroseconds) {
    if (clear) out.clear();
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
    char buffer[96];
    const std::size_t length = detail::FormatLocalTime(buffer, since.count(), withMicroseconds);
    out.append(buffer, length);
    return out.c_str();
}

}  // namespace qdrm
