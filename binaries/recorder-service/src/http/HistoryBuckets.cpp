#include "qdrmrecorder/http/HistoryBuckets.h"

#include <algorithm>
#include <limits>
#include <set>

#include "DataStorage_protobuf.pb.h"

namespace qdrm::query {

namespace {

// Samples are stored every 30 s; only steps this fine are filled in.
constexpr std::int64_t kSamplePeriod = 30;

bool FillsGaps(const BucketWindow& window) { return window.m_step <= kSamplePeriod; }

// The bucket times of the pass that fills gaps: those of the window's grid from the
// first real bucket to the last. A gap needs a present neighbour on both sides, so
// nothing outside that span could be filled, and a window without a start (from 0)
// never walks from the epoch.
template <typename Visit>
void ForEachGapCandidate(const BucketWindow& window, std::int64_t firstBucket, std::int64_t lastBucket, Visit&& visit) {
    // Neighbours 30 s away, and the next step, stay within 64 bits.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min() + kSamplePeriod;
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max() - 2 * kSamplePeriod;
    const std::int64_t from = std::max({window.m_start, firstBucket, kLowest});
    const std::int64_t to = std::min({window.m_end, lastBucket, kHighest});
    for (std::int64_t g = from; g <= to; g += window.m_step) visit(g);
}

// Fills every bucket of the grid that has no sample of its own but a present one 30 s
// before and after it, with `make(before, after, time)`.
template <typename Buckets, typename Make>
void FillSingleGaps(Buckets& buckets, const std::set<std::int64_t>& real, const BucketWindow& window, Make&& make) {
    if (!FillsGaps(window) || real.empty()) return;
    ForEachGapCandidate(window, *real.begin(), *real.rbegin(), [&](std::int64_t g) {
        if (real.count(g)) return;
        const auto before = buckets.find(g - kSamplePeriod);
        const auto after = buckets.find(g + kSamplePeriod);
        if (before == buckets.end() || after == buckets.end()) return;
        buckets[g] = make(before->second, after->second, g);
    });
}

void AddPortState(CollectPortSums& bucket, const pbs::SlotState& state) {
    ++bucket.m_sampleCount;
    bucket.m_currentSum += state.m_milliamps();
    if (state.m_voltagepresent()) {
        bucket.m_voltageSum += state.m_voltage10mv();
        ++bucket.m_voltageCount;
    }
    if (state.has_m_battery()) {
        bucket.m_batteryLevelSum += state.m_battery().m_level();
        bucket.m_batteryTemperatureSum += state.m_battery().m_temperature();
        ++bucket.m_batteryCount;
    }
}

// A filled bucket between two present ones: integer means of the sums, one sample.
void MeanOfNeighbours(CollectPortSums& filled, const CollectPortSums& before, const CollectPortSums& after) {
    filled.m_sampleCount = 1;
    filled.m_currentSum = (before.m_currentSum + after.m_currentSum) / 2;
    filled.m_voltageSum = (before.m_voltageSum + after.m_voltageSum) / 2;
    filled.m_batteryLevelSum = (before.m_batteryLevelSum + after.m_batteryLevelSum) / 2;
    filled.m_batteryTemperatureSum = (before.m_batteryTemperatureSum + after.m_batteryTemperatureSum) / 2;
    filled.m_voltageCount = 1;
    filled.m_batteryCount = 1;
}

void AddReading(CollectHealthReading& reading, float value, std::uint32_t flags) {
    reading.m_sum += value;
    reading.m_flags |= flags;
}

CollectHealthReading MeanReading(const CollectHealthReading& before, const CollectHealthReading& after) {
    return {(before.m_sum + after.m_sum) / 2, before.m_flags};
}

}  // namespace

std::int64_t BucketTime(std::int64_t time, const BucketWindow& window) {
    // In 128 bits: a client's start may lie anywhere.
    const __int128 distance = static_cast<__int128>(time) - window.m_start;
    const __int128 bucket = static_cast<__int128>(time) - distance % window.m_step;
    if (bucket < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    if (bucket > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bucket);
}

DeviceHistory BucketDeviceHistory(const std::vector<FetchDeviceInfoData>& states, const BucketWindow& window) {
    DeviceHistory buckets;
    std::set<std::int64_t> real;
    pbs::SlotState state;
    for (const FetchDeviceInfoData& row : states) {
        if (!state.ParseFromString(row.m_data)) continue;
        const std::int64_t time = BucketTime(row.m_timeStamp, window);
        CollectDeviceInfoData& bucket = buckets[time];
        AddPortState(bucket, state);
        bucket.m_hubSerialNumber = row.m_hubSerialNumber;
        bucket.m_port = row.m_port;
        bucket.m_bucketTime = time;
        if (FillsGaps(window)) real.insert(time);
    }
    FillSingleGaps(buckets, real, window,
                   [](const CollectDeviceInfoData& before, const CollectDeviceInfoData& after, std::int64_t g) {
                       CollectDeviceInfoData filled;
                       MeanOfNeighbours(filled, before, after);
                       filled.m_hubSerialNumber = before.m_hubSerialNumber;
                       filled.m_port = before.m_port;
                       filled.m_bucketTime = g;
                       return filled;
                   });
    return buckets;
}

HealthHistory BucketHealthHistory(const std::vector<FetchHubHealthHistoryData>& samples, const BucketWindow& window) {
    HealthHistory buckets;
    std::set<std::int64_t> real;
    pbs::Health health;
    for (const FetchHubHealthHistoryData& row : samples) {
        if (!health.ParseFromString(row.m_data)) continue;
        if (!health.has_m_5vone() && !health.has_m_5vtwo() && !health.has_m_12v() && !health.has_m_temperature())
            continue;
        const std::int64_t time = BucketTime(row.m_timeStamp, window);
        CollectHealthHistoryData& bucket = buckets[time];
        ++bucket.m_sampleCount;
        bucket.m_bucketTime = time;
        if (health.has_m_5vone()) AddReading(bucket.m_5v, health.m_5vone().m_current(), health.m_5vone().m_flags());
        if (health.has_m_5vtwo()) AddReading(bucket.m_5v2, health.m_5vtwo().m_current(), health.m_5vtwo().m_flags());
        if (health.has_m_12v()) AddReading(bucket.m_12v, health.m_12v().m_current(), health.m_12v().m_flags());
        if (health.has_m_temperature())
            AddReading(bucket.m_temperature, health.m_temperature().m_current(), health.m_temperature().m_flags());
        if (FillsGaps(window)) real.insert(time);
    }
    FillSingleGaps(buckets, real, window,
                   [](const CollectHealthHistoryData& a, const CollectHealthHistoryData& b, std::int64_t g) {
                       return CollectHealthHistoryData{g,
                                                       MeanReading(a.m_5v, b.m_5v),
                                                       MeanReading(a.m_5v2, b.m_5v2),
                                                       MeanReading(a.m_12v, b.m_12v),
                                                       MeanReading(a.m_temperature, b.m_temperature),
                                                       1};
                   });
    return buckets;
}

HubHistory BucketHubHistory(const std::vector<FetchHubInfoData>& states, const BucketWindow& window) {
    HubHistory buckets;
    std::set<std::int64_t> real;
    std::set<std::int32_t> ports;
    pbs::SlotState state;
    for (const FetchHubInfoData& row : states) {
        if (!state.ParseFromString(row.m_data)) continue;
        const std::int64_t time = BucketTime(row.m_timeStamp, window);
        CollectHubInfoData& bucket = buckets[{time, row.m_port}];
        AddPortState(bucket, state);
        bucket.m_deviceId = row.m_deviceId;
        bucket.m_deviceSerialNumber = row.m_deviceSerialNumber;
        bucket.m_port = row.m_port;
        bucket.m_bucketTime = time;
        if (FillsGaps(window)) {
            real.insert(time);
            ports.insert(row.m_port);
        }
    }
    if (!FillsGaps(window) || real.empty()) return buckets;
    ForEachGapCandidate(window, *real.begin(), *real.rbegin(), [&](std::int64_t g) {
        if (real.count(g)) return;
        for (const std::int32_t port : ports) {
            const auto before = buckets.find({g - kSamplePeriod, port});
            const auto after = buckets.find({g + kSamplePeriod, port});
            if (before == buckets.end() || after == buckets.end()) continue;
            CollectHubInfoData filled;
            MeanOfNeighbours(filled, before->second, after->second);
            filled.m_deviceId = before->second.m_deviceId;
            filled.m_deviceSerialNumber = before->second.m_deviceSerialNumber;
            filled.m_port = port;
            filled.m_bucketTime = g;
            buckets[{g, port}] = std::move(filled);
        }
    });
    return buckets;
}

}  // namespace qdrm::query
