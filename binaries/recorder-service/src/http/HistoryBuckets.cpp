/*
 * Turns stored port states and health samples into buckets of window.m_step seconds, averaged or
 * summed for a history answer. The Bucket*History functions split rows held in memory into series,
 * which BucketSeries sorts, merges through a BucketStream and collects under a key. The stream
 * works through a traits type: Add puts one row into a bucket, and Fill makes up a bucket between
 * two present ones. Add returns false for a row that does not count. The traits keep a parsed
 * message as a member, so one traits object serves one stream at a time.
 */
#include "qdrmrecorder/http/HistoryBuckets.h"

#include <algorithm>
#include <limits>
#include <map>

#include "BucketStream.h"
#include "BucketTraits.h"

namespace qdrm::query {

namespace {

// Voltage and battery keep counts of their own because a state may lack either; dividing their
// sums by m_sampleCount would pull the means down.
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
    // With a count of one, the sums set below are read as the means themselves: neighbours of 501
    // and 504 mA give 1005 / 2 = 502.
    filled.m_sampleCount = 1;
    filled.m_currentSum = (before.m_currentSum + after.m_currentSum) / 2;
    filled.m_voltageSum = (before.m_voltageSum + after.m_voltageSum) / 2;
    filled.m_batteryLevelSum = (before.m_batteryLevelSum + after.m_batteryLevelSum) / 2;
    filled.m_batteryTemperatureSum = (before.m_batteryTemperatureSum + after.m_batteryTemperatureSum) / 2;
    filled.m_voltageCount = 1;
    filled.m_batteryCount = 1;
}

// Flags are ORed, so a flag raised by a single sample stays visible in the whole bucket.
void AddReading(CollectHealthReading& reading, float value, std::uint32_t flags) {
    reading.m_sum += value;
    reading.m_flags |= flags;
}

// The value is halfway between the neighbours, but flags cannot be averaged, so the earlier
// bucket's are carried on.
CollectHealthReading MeanReading(const CollectHealthReading& before, const CollectHealthReading& after) {
    return {(before.m_sum + after.m_sum) / 2, before.m_flags};
}

// Rows held in memory as series, each in time order, for the stream.
template <typename Row>
std::vector<SeriesReader<Row>> SeriesOf(std::vector<std::vector<Row>>& series) {
    std::vector<SeriesReader<Row>> readers;
    for (std::vector<Row>& rows : series) {
        // Merging needs each series in time order. The stable sort keeps rows of equal time in the
        // order they came, which decides whose identity fields are written last in Add.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return a.m_timeStamp < b.m_timeStamp; });
        // The reader refers to the rows rather than copying them, so `series` must outlive the
        // readers and must not be resized while they are in use.
        readers.emplace_back(
            // On from where the last chunk ended, rows of equal times included.
            [&rows, next = std::size_t{0}](std::vector<Row>& out, std::int64_t, std::size_t count) mutable {
                // Once all rows are handed out this is zero, and the reader gets an empty chunk
                // with a good result.
                const std::size_t taken = std::min(count, rows.size() - next);
                out.insert(out.end(), rows.begin() + static_cast<std::ptrdiff_t>(next),
                           rows.begin() + static_cast<std::ptrdiff_t>(next + taken));
                next += taken;
                return QueryResult();
            },
            std::numeric_limits<std::int64_t>::min(), rows.size());
    }
    return readers;
}

template <typename Traits, typename History, typename Key>
History BucketSeries(std::vector<std::vector<typename Traits::Row>>& series, const BucketWindow& window, Key&& key) {
    History history;
    Traits traits;
    // The callback returns true to ask for the next bucket; nothing is cut off here, unlike the
    // paged reading in HistoryQuery.cpp.
    BucketStream<Traits> stream(window, series.size(), traits, [&](const typename Traits::Bucket& bucket, std::int64_t) {
        history.emplace(key(bucket), bucket);
        return true;
    });
    // The readers point into `series`, which the caller keeps alive until the merge below has
    // finished.
    auto readers = SeriesOf(series);
    MergeSeries(readers, stream);
    return history;
}

}  // namespace

// Rounds a time towards the window's start, to a whole number of steps from it. With start 100 and
// step 30, time 170 has distance 70, remainder 10 and bucket 160. Before the start the remainder
// is negative, so 65 has distance -35, remainder -5 and bucket 70. The step must not be zero.
std::int64_t BucketTime(std::int64_t time, const BucketWindow& window) {
    // In 128 bits: a client's start may lie anywhere.
    const __int128 distance = static_cast<__int128>(time) - window.m_start;
    const __int128 bucket = static_cast<__int128>(time) - distance % window.m_step;
    if (bucket < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    if (bucket > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bucket);
}

// A row whose data cannot be parsed is refused before the bucket is touched. Parsing clears
// m_state first, so nothing of the previous row leaks into this one.
bool DeviceStateTraits::Add(Bucket& bucket, const Row& row, std::int64_t time) {
    if (!m_state.ParseFromString(row.m_data)) return false;
    AddPortState(bucket, m_state);
    // Each row overwrites these, so the bucket ends up with the identity of its last row.
    bucket.m_hubSerialNumber = row.m_hubSerialNumber;
    bucket.m_port = row.m_port;
    bucket.m_bucketTime = time;
    return true;
}

DeviceStateTraits::Bucket DeviceStateTraits::Fill(const Bucket& before, const Bucket& after, std::int64_t time) {
    Bucket filled;
    MeanOfNeighbours(filled, before, after);
    filled.m_hubSerialNumber = before.m_hubSerialNumber;
    filled.m_port = before.m_port;
    filled.m_bucketTime = time;
    return filled;
}

// A sample with none of the four readings is refused before it is counted, so it cannot create or
// dilute a bucket.
bool HealthTraits::Add(Bucket& bucket, const Row& row, std::int64_t time) {
    if (!m_health.ParseFromString(row.m_data)) return false;
    const pbs::Health& health = m_health;
    if (!health.has_m_5vone() && !health.has_m_5vtwo() && !health.has_m_12v() && !health.has_m_temperature())
        return false;
    ++bucket.m_sampleCount;
    bucket.m_bucketTime = time;
    if (health.has_m_5vone()) AddReading(bucket.m_5v, health.m_5vone().m_current(), health.m_5vone().m_flags());
    if (health.has_m_5vtwo()) AddReading(bucket.m_5v2, health.m_5vtwo().m_current(), health.m_5vtwo().m_flags());
    if (health.has_m_12v()) AddReading(bucket.m_12v, health.m_12v().m_current(), health.m_12v().m_flags());
    if (health.has_m_temperature())
        AddReading(bucket.m_temperature, health.m_temperature().m_current(), health.m_temperature().m_flags());
    return true;
}

HealthTraits::Bucket HealthTraits::Fill(const Bucket& before, const Bucket& after, std::int64_t time) {
    // The initialisers follow the order of the bucket's fields; the closing 1 is the sample count.
    return Bucket{time,
                  MeanReading(before.m_5v, after.m_5v),
                  MeanReading(before.m_5v2, after.m_5v2),
                  MeanReading(before.m_12v, after.m_12v),
                  MeanReading(before.m_temperature, after.m_temperature),
                  1};
}

bool HubStateTraits::Add(Bucket& bucket, const Row& row, std::int64_t time) {
    if (!m_state.ParseFromString(row.m_data)) return false;
    AddPortState(bucket, m_state);
    bucket.m_deviceId = row.m_deviceId;
    // A device id of 0 stands for a port without a device and is kept out of the set, while
    // m_deviceId above takes it like any other value.
    if (row.m_deviceId != 0) bucket.m_sampleDevices.insert(row.m_deviceId);
    bucket.m_deviceSerialNumber = row.m_deviceSerialNumber;
    bucket.m_port = row.m_port;
    bucket.m_bucketTime = time;
    return true;
}

HubStateTraits::Bucket HubStateTraits::Fill(const Bucket& before, const Bucket& after, std::int64_t time) {
    Bucket filled;
    MeanOfNeighbours(filled, before, after);
    // The device and port are taken from the earlier neighbour. No device is added to
    // m_sampleDevices, since no sample lies behind a filled bucket.
    filled.m_deviceId = before.m_deviceId;
    filled.m_deviceSerialNumber = before.m_deviceSerialNumber;
    filled.m_port = before.m_port;
    filled.m_bucketTime = time;
    return filled;
}

DeviceHistory BucketDeviceHistory(const std::vector<FetchDeviceInfoData>& states, const BucketWindow& window) {
    // Copied because sorting happens in place and the caller's rows are const; the braces make it
    // a single series holding all rows.
    std::vector<std::vector<FetchDeviceInfoData>> series{states};
    return BucketSeries<DeviceStateTraits, DeviceHistory>(
        series, window, [](const CollectDeviceInfoData& bucket) { return bucket.m_bucketTime; });
}

HealthHistory BucketHealthHistory(const std::vector<FetchHubHealthHistoryData>& samples, const BucketWindow& window) {
    std::vector<std::vector<FetchHubHealthHistoryData>> series{samples};
    return BucketSeries<HealthTraits, HealthHistory>(
        series, window, [](const CollectHealthHistoryData& bucket) { return bucket.m_bucketTime; });
}

HubHistory BucketHubHistory(const std::vector<FetchHubInfoData>& states, const BucketWindow& window) {
    // A series per port, in the order of the ports.
    std::map<std::int32_t, std::vector<FetchHubInfoData>> ports;
    for (const FetchHubInfoData& row : states) ports[row.m_port].push_back(row);
    std::vector<std::vector<FetchHubInfoData>> series;
    for (auto& [port, rows] : ports) series.push_back(std::move(rows));
    // The port is part of the key because several ports can each have a bucket at the same time;
    // by time alone they would collide.
    return BucketSeries<HubStateTraits, HubHistory>(series, window, [](const CollectHubInfoData& bucket) {
        return HubInfoKey{bucket.m_bucketTime, bucket.m_port};
    });
}

}  // namespace qdrm::query
