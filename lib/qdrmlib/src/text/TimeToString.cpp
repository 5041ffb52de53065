#include "qdrmlib/TimeToString.h"

#include <cstdio>
#include <ctime>

#include <gsl/narrow>

namespace qdrm::detail {

std::size_t FormatLocalTime(char* buffer, std::int64_t microseconds, bool withMicroseconds) {
    // Floor division keeps the sub-second part positive for times before the epoch.
    std::int64_t seconds = microseconds / 1'000'000;
    std::int64_t fraction = microseconds % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    const auto milli = gsl::narrow<std::int32_t>(fraction / 1000);
    const auto micro = static_cast<std::int32_t>(fraction % 1000);

    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&whole, &local);  // the reentrant form: no buffer shared between threads
    std::size_t length = std::strftime(buffer, 64, "%a %e %T", &local);
    const int added = withMicroseconds ? std::snprintf(buffer + length, 32, ".%03d,%03d", milli, micro)
                                       : std::snprintf(buffer + length, 32, ".%03d", milli);
    if (added > 0) length += static_cast<std::size_t>(added);
    return length;
}

}  // namespace qdrm::detail
