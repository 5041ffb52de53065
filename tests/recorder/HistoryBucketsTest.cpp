// Samples averaged into buckets of a client's step and single missed samples filled in,
// with the examples the replies are known by.
#include <gtest/gtest.h>

#include <limits>

#include "DataStorage_protobuf.pb.h"
#include "qdrmrecorder/http/HistoryBuckets.h"
#include "qdrmrecorder/http/HistoryResponses.h"

namespace {

namespace query = qdrm::query;
namespace pbs = qdrm::pbs;

// Builds one stored sample of port 1 of HUB1, serialised as the bucketing code receives it. The
// defaults leave parts out rather than writing zeros: voltage 0 sets neither the value nor its
// present flag, and a level below 0 adds no battery. A level of 0 still counts as a reading.
query::FetchDeviceInfoData PortRow(std::int64_t time, int milliAmps, int voltage = 0, int level = -1) {
    pbs::SlotState state;
    state.set_m_milliamps(milliAmps);
    if (voltage > 0) {
        state.set_m_voltage10mv(voltage);
        state.set_m_voltagepresent(true);
    }
    if (level >= 0) {
        state.mutable_m_battery()->set_m_level(level);
        state.mutable_m_battery()->set_m_temperature(30.0f);
    }
    return {"HUB1", 1, time, state.SerializeAsString()};
}

// Gives the bucket keys in the container's own order, filled buckets included, so one comparison
// shows which buckets exist and that they come in ascending time.
std::vector<std::int64_t> Times(const query::DeviceHistory& history) {
    std::vector<std::int64_t> times;
    for (const auto& [time, bucket] : history) times.push_back(time);
    return times;
}

TEST(HistoryBuckets, ThirtySecondStepsFillOneMissedSampleAndWiderStepsAverage) {
    const std::vector<query::FetchDeviceInfoData> rows = {PortRow(100, 500, 500), PortRow(130, 600, 510),
                                                          PortRow(190, 700, 0)};
    const auto fine = query::BucketDeviceHistory(rows, {100, 190, 30});
    EXPECT_EQ(Times(fine), (std::vector<std::int64_t>{100, 130, 160, 190}));
    // Filled from its neighbours 30 s away: integer means of their sums, one sample.
    const auto& filled = fine.at(160);
    EXPECT_EQ(filled.m_sampleCount, 1);
    EXPECT_EQ(filled.m_currentSum, 650);
    // The row at 190 carries no voltage, yet it enters the mean as 0: (510 + 0) / 2 = 255. The
    // current is (600 + 700) / 2 = 650.
    EXPECT_EQ(filled.m_voltageSum, 255);
    EXPECT_EQ(filled.m_hubSerialNumber, "HUB1");

    const auto coarse = query::BucketDeviceHistory(rows, {100, 190, 60});
    // With a step of 60 the row at 190 lies 90 s after the start, remainder 30, so it lands in the
    // bucket at 160. The rows at 100 and 130 share the first one.
    EXPECT_EQ(Times(coarse), (std::vector<std::int64_t>{100, 160}));
    EXPECT_EQ(coarse.at(100).m_sampleCount, 2);
    EXPECT_EQ(coarse.at(100).m_currentSum / coarse.at(100).m_sampleCount, 550);
    // The sum is the row's own 700; a sample filled in at 160 would have added 650 to it.
    EXPECT_EQ(coarse.at(160).m_currentSum, 700);
}

// Samples are 30 s apart whatever the step, so a distance of 60 s means one is missing and 90 s
// means two. The step of 1 gives each row its own bucket, and the filled one still lies 30 s on.
TEST(HistoryBuckets, OnlyAGapOfExactlyOneSampleIsFilled) {
    const auto one = query::BucketDeviceHistory({PortRow(1000, 1), PortRow(1060, 1)}, {1000, 1060, 1});
    EXPECT_EQ(Times(one), (std::vector<std::int64_t>{1000, 1030, 1060}));
    const auto wide = query::BucketDeviceHistory({PortRow(1000, 1), PortRow(1090, 1)}, {1000, 1090, 1});
    EXPECT_EQ(Times(wide), (std::vector<std::int64_t>{1000, 1090}));
    // A window without a start fills the same, without walking from the epoch.
    const auto noStart = query::BucketDeviceHistory({PortRow(1000, 1), PortRow(1060, 1)}, {0, 1'900'000'000, 1});
    EXPECT_EQ(Times(noStart), (std::vector<std::int64_t>{1000, 1030, 1060}));
}

// A bucket's time is the time minus the remainder of its distance from the start divided by the
// step: 130 - (30 % 60) = 100.
TEST(HistoryBuckets, BucketsFollowTheStartWhereverItLies) {
    EXPECT_EQ(query::BucketTime(130, {100, 0, 60}), 100);
    // Before the start the remainder is negative: the bucket lies after the time.
    EXPECT_EQ(query::BucketTime(95, {100, 0, 60}), 100);
    // Exactly one step before the start the remainder is 0, so the time is its own bucket.
    EXPECT_EQ(query::BucketTime(40, {100, 0, 60}), 40);
    // A distance beyond 64 bits: 1'700'000'000 - (-2^63) is 2^63 - 1 plus 1'700'000'001.
    EXPECT_EQ(query::BucketTime(1'700'000'000, {std::numeric_limits<std::int64_t>::min(), 0,
                                                std::numeric_limits<std::int64_t>::max()}),
              -1);
    // A product too large for 64 bits stops at the maximum instead of wrapping round.
    EXPECT_EQ(qdrm::history::Milliseconds(std::numeric_limits<std::int64_t>::max() / 10),
              std::numeric_limits<std::int64_t>::max());
}

TEST(HistoryBuckets, WideBucketsSumInSixtyFourBits) {
    std::vector<query::FetchDeviceInfoData> rows;
    // The last row is at 100 + 999 * 30 = 30070, well inside the first step of 100'000, so all
    // thousand share one bucket.
    for (int i = 0; i < 1000; ++i) rows.push_back(PortRow(100 + i * 30, 3'000'000, 2'000'000));
    const auto history = query::BucketDeviceHistory(rows, {100, 0, 100'000});
    ASSERT_EQ(history.size(), 1u);
    // 1000 * 3'000'000 is above 2'147'483'647, the most a signed 32-bit sum could hold.
    EXPECT_EQ(history.begin()->second.m_currentSum, 3'000'000'000LL);
    EXPECT_EQ(history.begin()->second.m_currentSum / history.begin()->second.m_sampleCount, 3'000'000);
    EXPECT_EQ(history.begin()->second.m_voltageSum / history.begin()->second.m_voltageCount, 2'000'000);
}

TEST(HistoryBuckets, HealthCountsOnlySamplesWithAReadingAndFillsFromTheEarlierFlags) {
    const auto sample = [](std::int64_t time, float fiveVolt, int flags) {
        pbs::Health health;
        health.mutable_m_5vone()->set_m_current(fiveVolt);
        health.mutable_m_5vone()->set_m_flags(static_cast<pbs::VoltageFlags>(flags));
        return query::FetchHubHealthHistoryData{time, health.SerializeAsString()};
    };
    // The rows are out of time order. The empty message at 130 and the unparsable bytes at 145
    // both belong to the bucket at 130; neither counts as a sample, so that bucket is filled from
    // 100 and 160.
    const std::vector<query::FetchHubHealthHistoryData> rows = {
        sample(100, 5.0f, 1), sample(160, 5.2f, 2), {130, pbs::Health().SerializeAsString()}, {145, "\xff\xff"}};
    const auto history = query::BucketHealthHistory(rows, {100, 160, 30});
    ASSERT_EQ(history.size(), 3u);
    const auto& filled = history.at(130);
    EXPECT_EQ(filled.m_sampleCount, 1);
    EXPECT_NEAR(filled.m_5v.m_sum, 5.1, 1e-6);
    // Flags can't be averaged: the filled bucket has the 1 of the sample at 100, not the 2 of the
    // one at 160.
    EXPECT_EQ(filled.m_5v.m_flags, 1u);
}

TEST(HistoryBuckets, HubPortsFillPerPortAndOnlyWhereNoPortHadASample) {
    const auto row = [](std::int64_t time, int port, int milliAmps) {
        pbs::SlotState state;
        state.set_m_milliamps(milliAmps);
        return query::FetchHubInfoData{port == 1 ? "DEV1" : "", state.SerializeAsString(), time, port == 1 ? 7 : 0, port};
    };
    // At 130 port 2 has a sample, so port 1's gap there stays; at 190 neither has one.
    const std::vector<query::FetchHubInfoData> rows = {row(100, 1, 100), row(160, 1, 300), row(130, 2, 50),
                                                       row(220, 1, 500), row(220, 2, 70), row(160, 2, 60)};
    // Keys are time and port. At 190 each port is filled from its own neighbours: (300 + 500) / 2
    // = 400 for port 1 and (60 + 70) / 2 = 65 for port 2.
    const auto history = query::BucketHubHistory(rows, {100, 220, 30});
    std::vector<std::string> keys;
    for (const auto& [key, bucket] : history)
        keys.push_back(std::to_string(key.first) + "/" + std::to_string(key.second) + "=" +
                       std::to_string(bucket.m_currentSum));
    EXPECT_EQ(keys, (std::vector<std::string>{"100/1=100", "130/2=50", "160/1=300", "160/2=60", "190/1=400",
                                              "190/2=65", "220/1=500", "220/2=70"}));
    // A filled bucket also carries the device's identity, which both of port 1's neighbours share
    // here.
    EXPECT_EQ(history.at({190, 1}).m_deviceId, 7);
    EXPECT_EQ(history.at({190, 1}).m_deviceSerialNumber, "DEV1");
}

TEST(HistoryBuckets, RoundingIsHalfAwayFromZero) {
    // 5.125 is exact in binary, so this is a true tie; rounding half to even would give 5.12.
    EXPECT_DOUBLE_EQ(qdrm::history::RoundTwoDecimals(5.125), 5.13);
    EXPECT_DOUBLE_EQ(qdrm::history::RoundTwoDecimals(-5.125), -5.13);
    // The float nearest 5.1 widens to slightly less than 5.1, and rounding removes that tail.
    EXPECT_DOUBLE_EQ(qdrm::history::RoundTwoDecimals(static_cast<double>(5.1f)), 5.1);
}

}  // namespace
