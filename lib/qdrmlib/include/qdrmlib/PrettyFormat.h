#pragma once
// Readable durations, byte sizes and usage bars for log lines, reports and the
// status console. The text type is the caller's (std::string or a FixedString);
// it only needs append, clear, size and c_str.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qdrm {

// The units of byte sizes, each 1024 times the one before.
inline constexpr const char* SUFFIX[] = {"bytes", "Kb", "Mb", "Gb", "Tb"};

namespace detail {
template <typename Text>
void AppendF(Text& out, const char* format, auto... args) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n) : sizeof buffer - 1);
}
}  // namespace detail

namespace chrono {

// Appends a short mixed-unit rendering of d ("1d 2h 3m", "45.2s", "12ms").
template <typename Text>
const char* PrettyDuration(Text& out, std::chrono::nanoseconds d) {
    constexpr std::uint64_t ns = 1, us = 1000 * ns, ms = 1000 * us, sec = 1000 * ms, minute = 60 * sec,
                            hour = 60 * minute, day = 24 * hour, year = 365 * day;
    const std::int64_t given = d.count();
    // The magnitude is taken unsigned, so the most negative count has one too.
    std::uint64_t b = static_cast<std::uint64_t>(given);
    if (given < 0) {
        out.append("-", 1);
        b = 0 - b;
    }
    bool small = b < year;
    const char* sep = "";
    auto part = [&](std::uint64_t value, const char* suffix) {
        detail::AppendF(out, "%s%u%s", sep, static_cast<unsigned>(value), suffix);
        sep = " ";
    };
    if (b >= year) {
        part(b / year, "y");
        b %= year;
    }
    if (b >= day) {
        part(b / day, "d");
        small = false;
        b %= day;
    }
    if (b >= hour) {
        part(b / hour, "h");
        small = false;
        b %= hour;
    }
    if (b >= minute) {
        part(b / minute, "m");
        const std::uint64_t seconds = (b % minute) / sec;
        if (small && seconds >= 1) detail::AppendF(out, "%s%us", " ", static_cast<unsigned>(seconds));
        return out.c_str();
    }
    if (given > 59'999'999'999LL || b >= sec) {
        if (b < sec) return out.c_str();
        part(b / sec, "");
        const std::uint64_t rest = b % sec;
        if (rest >= 100 * ms) detail::AppendF(out, ".%u", static_cast<unsigned>(rest / (100 * ms)));
        out.append("s", 1);
        return out.c_str();
    }
    if (b >= ms)
        part(b / ms, "ms");
    else if (b >= us)
        part(b / us, "\xC2\xB5s");
    else
        part(b, "ns");
    return out.c_str();
}

}  // namespace chrono

// Replaces out with a byte count in powers of 1024 and one decimal ("1.5 Kb").
template <typename Text, typename Count>
const char* PrettySize(Text& out, Count bytes) {
    double x = static_cast<double>(bytes);
    int unit = 0;
    if (bytes >= 1024) {
        while (x >= 1024.0 && unit < 4) {
            x /= 1024.0;
            ++unit;
        }
    }
    char number[64];
    int n = std::snprintf(number, sizeof number, "%.1lf", x);
    if (n >= 2 && number[n - 2] == '.' && number[n - 1] == '0') n -= 2;
    out.clear();
    out.append(number, static_cast<std::size_t>(n));
    out.append(" ", 1);
    out.append(SUFFIX[unit], std::strlen(SUFFIX[unit]));
    return out.c_str();
}

// Appends a bar of total + 2 characters ("[###   ]"); a count above the total
// is shown centred as "used/total". A total of 0 appends nothing.
template <typename Text>
const char* AppendBar(Text& out, std::uint64_t used, std::uint64_t total) {
    if (total == 0) return out.c_str();
    out.append("[", 1);
    if (used <= total) {
        out.append(static_cast<std::size_t>(used), '#');
        out.append(static_cast<std::size_t>(total - used), ' ');
    } else {
        char text[48];
        const int len = std::snprintf(text, sizeof text, "%" PRIu64 "/%" PRIu64, used, total);
        const std::int64_t gap = static_cast<std::int64_t>(total) - len;
        if (gap > 0) {
            out.append(static_cast<std::size_t>(gap / 2), ' ');
            out.append(text, static_cast<std::size_t>(len));
            out.append(static_cast<std::size_t>(gap - gap / 2), ' ');
        } else {
            out.append(text, static_cast<std::size_t>(len));
        }
    }
    out.append("]", 1);
    return out.c_str();
}

}  // namespace qdrm
