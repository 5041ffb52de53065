/*
 * Pins the text made from a time point: weekday, day, time and a fraction of three or six digits.
 * The expected texts are in local time, so the fixture sets the zone before each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "qdrmlib/TimeToString.h"
#include "qdrmplatform/FixedString.h"

namespace {

using namespace std::chrono;

class ToStringTest : public ::testing::Test {
protected:
    // Local time is UTC in this program; 1709647387 is Tue 5 Mar 2024 14:03:07 UTC.
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    static time_point<system_clock, microseconds> At(long long micros) {
        return time_point<system_clock, microseconds>(microseconds(1709647387LL * 1'000'000 + micros));
    }
};

TEST_F(ToStringTest, FormatsWithAndWithoutMicroseconds) {
    qdrm::FixedString<1024> text;
    // The first flag clears the text beforehand, the second adds the microseconds after a comma.
    EXPECT_STREQ(qdrm::ToString(text, At(123456), true, true), "Tue  5 14:03:07.123,456");
    EXPECT_STREQ(qdrm::ToString(text, At(123456), true, false), "Tue  5 14:03:07.123");
    EXPECT_STREQ(qdrm::ToString(text, At(999999), true, true), "Tue  5 14:03:07.999,999");
    // Both halves of the fraction are padded with zeros.
    EXPECT_STREQ(qdrm::ToString(text, At(7), true, true), "Tue  5 14:03:07.000,007");
}

TEST_F(ToStringTest, AppendsUnlessCleared) {
    std::string text = "start ";
    qdrm::ToString(text, At(5000), false, false);
    EXPECT_EQ(text, "start Tue  5 14:03:07.005");
    // A time with finer resolution is cut to whole microseconds.
    qdrm::FixedString<24> small("x");
    // 1 microsecond and 999 nanoseconds give 000,001: the rest is dropped, not rounded up to 2.
    qdrm::ToString(small, time_point<system_clock, nanoseconds>(At(1).time_since_epoch() + nanoseconds(999)), true, true);
    EXPECT_EQ(small.view(), "Tue  5 14:03:07.000,001");
}

}  // namespace
