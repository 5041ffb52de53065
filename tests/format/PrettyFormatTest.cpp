/*
 * Pins the exact text produced by the duration, size and usage-bar formatters, the printf-style
 * exception and a string that outgrows its inline buffer. Table-driven tests loop over input and
 * expected text, and print the input on a mismatch because the rows have no names. The tests share
 * no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "qdrmlib/Exception.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmplatform/FixedString.h"

namespace {

using namespace std::chrono;
using std::chrono::nanoseconds;

std::string Duration(nanoseconds d) {
    qdrm::FixedString<24> out;
    qdrm::chrono::PrettyDuration(out, d);
    return out.str();
}

// Values are truncated, not rounded: 59.9999 s gives "59.9s" and -1500 ns gives "-1µs". A zero
// tenth is dropped, so 1050 ms is "1s". In these rows seconds follow a single larger unit ("1h
// 30s") but vanish after two or more ("1h 5m"), and a fraction without whole seconds vanishes too
// (120.5 s is "2m"). A year is a flat 365 days.
TEST(PrettyDuration, RendersMixedUnits) {
    const hours day(24);
    const struct {
        nanoseconds in;
        const char* out;
    } cases[] = {
        {nanoseconds(0), "0ns"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(1000), "1\xC2\xB5s"},
        {nanoseconds(999'999), "999\xC2\xB5s"},
        {milliseconds(1), "1ms"},
        {nanoseconds(999'999'999), "999ms"},
        {seconds(1), "1s"},
        {milliseconds(1050), "1s"},
        {milliseconds(1250), "1.2s"},
        {milliseconds(45'250), "45.2s"},
        {microseconds(59'999'900), "59.9s"},
        {seconds(60), "1m"},
        {seconds(61), "1m 1s"},
        {seconds(90), "1m 30s"},
        {milliseconds(120'500), "2m"},
        {hours(1), "1h"},
        {hours(1) + seconds(30), "1h 30s"},
        {hours(1) + milliseconds(30'500), "1h 30.5s"},
        {hours(1) + minutes(5) + seconds(30), "1h 5m"},
        {day, "1d"},
        {day + hours(2) + minutes(3), "1d 2h 3m"},
        {day + minutes(3), "1d 3m"},
        {day + seconds(30), "1d 30s"},
        {3 * day + hours(4) + minutes(5) + seconds(6), "3d 4h 5m"},
        {365 * day, "1y"},
        {366 * day, "1y 1d"},
        {365 * day + minutes(5), "1y 5m"},
        {365 * day + milliseconds(500), "1y"},
        {seconds(-5), "-5s"},
        {nanoseconds(-1500), "-1\xC2\xB5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(Duration(c.in), c.out) << c.in.count() << " ns";
}

TEST(PrettyDuration, MostNegativeCountHasAMagnitude) {
    // 2^63 ns is 292 years and change; the sign comes first.
    const std::string text = Duration(nanoseconds(std::numeric_limits<std::int64_t>::min()));
    // The minimum has no positive counterpart in 64 bits, so plain negation would overflow. Only
    // the prefix is checked.
    EXPECT_EQ(text.rfind("-292y ", 0), 0u) << text;
}

TEST(PrettyDuration, AppendsToWhatIsThere) {
    std::string out = "took ";
    EXPECT_STREQ(qdrm::chrono::PrettyDuration(out, milliseconds(12)), "took 12ms");
}

TEST(PrettySize, RendersPowersOf1024) {
    const struct {
        std::uint64_t in;
        const char* out;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 Kb"},
        {1536, "1.5 Kb"},
        {1'048'575, "1024 Kb"},
        {1'048'576, "1 Mb"},
        {1'099'511'627'776ULL, "1 Tb"},
        {2048ULL * 1'099'511'627'776ULL, "2048 Tb"},
    };
    for (const auto& c : cases) {
        // The old text must disappear: PrettySize replaces the string, whereas PrettyDuration
        // appends.
        std::string out = "old";
        EXPECT_STREQ(qdrm::PrettySize(out, c.in), c.out) << c.in;
    }
    std::string out;
    // Negative sizes stay in bytes, even where the magnitude would reach a larger unit.
    EXPECT_STREQ(qdrm::PrettySize(out, std::int64_t{-2048}), "-2048 bytes");
}

// The bar is `total` cells wide. When usage exceeds it, centred numbers replace the marks: 13/12
// takes 5 of 12 cells, leaving 3 spaces before and 4 after. Numbers wider than the bar are kept
// whole, as in "[3/2]".
TEST(AppendBar, DrawsUsageAndOverflow) {
    const struct {
        std::uint64_t used, total;
        const char* out;
    } cases[] = {
        {3, 12, "[###         ]"},
        {0, 4, "[    ]"},
        {4, 4, "[####]"},
        {13, 12, "[   13/12    ]"},
        {0, 0, ""},
        {3, 2, "[3/2]"},
    };
    for (const auto& c : cases) {
        qdrm::FixedString<64> out;
        EXPECT_STREQ(qdrm::AppendBar(out, c.used, c.total), c.out) << c.used << "/" << c.total;
    }
}

TEST(Exception, FormatsWholeMessage) {
    const std::string long300(300, 'x');
    try {
        throw qdrm::exception("%s-%d", long300.c_str(), 7);
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), long300 + "-7");
    }
}

TEST(FixedString, GrowsOnTheHeapWithoutCutting) {
    // Seven characters and the terminator exactly fill the 8 bytes, so the next append must move
    // to the heap.
    qdrm::FixedString<8> s("1234567");
    EXPECT_FALSE(s.on_heap());
    s.append("89");
    EXPECT_TRUE(s.on_heap());
    EXPECT_EQ(s.view(), "123456789");
    ASSERT_TRUE(s.append_sprintf("%s", std::string(2000, 'z').c_str()));
    EXPECT_EQ(s.size(), 2009u);
    qdrm::FixedString<8> moved(std::move(s));
    EXPECT_EQ(moved.size(), 2009u);
    // A move must leave the source empty, not merely valid.
    EXPECT_TRUE(s.empty());
}

}  // namespace
