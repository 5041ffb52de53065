#pragma once
// Stored samples averaged into time buckets of a client's step, and a single missed
// 30-second sample between two present ones filled in.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qdrmrecorder/db/QueryRecords.h"

namespace qdrm::query {

// The sums of a bucket of port states: current of every sample, voltage of those that
// measured it, battery of those with a phone's readings. In 64 bits: a wide bucket of
// many samples never overflows.
struct CollectPortSums {
    std::int64_t m_currentSum = 0;
    std::int64_t m_voltageSum = 0;
    std::int32_t m_voltageCount = 0;
    std::int64_t m_batteryLevelSum = 0;
    double m_batteryTemperatureSum = 0;
    std::int32_t m_batteryCount = 0;
    std::int32_t m_sampleCount = 0;
};

// One bucket of a device's port states; the hub and port are those of the last sample.
struct CollectDeviceInfoData : CollectPortSums {
    std::string m_hubSerialNumber;
    std::int32_t m_port = 0;
    std::int64_t m_bucketTime = 0;
};

// One rail (or the temperature) of a health bucket: the sum of its readings and their flags.
struct CollectHealthReading {
    double m_sum = 0;
    std::uint32_t m_flags = 0;
};

struct CollectHealthHistoryData {
    std::int64_t m_bucketTime = 0;
    CollectHealthReading m_5v;
    CollectHealthReading m_5v2;
    CollectHealthReading m_12v;
    CollectHealthReading m_temperature;
    std::int32_t m_sampleCount = 0;
};

// One bucket of one port of a hub; the device is that of the last sample.
struct CollectHubInfoData : CollectPortSums {
    std::int32_t m_deviceId = 0;
    // The devices of all its samples: a wide bucket may span a change of device.
    std::set<std::int32_t> m_sampleDevices;
    std::string m_deviceSerialNumber;
    std::int32_t m_port = 0;
    std::int64_t m_bucketTime = 0;
};

// Bucket time, then port.
using HubInfoKey = std::pair<std::int64_t, std::int32_t>;

using DeviceHistory = std::map<std::int64_t, CollectDeviceInfoData>;
using HealthHistory = std::map<std::int64_t, CollectHealthHistoryData>;
using HubHistory = std::map<HubInfoKey, CollectHubInfoData>;

// The window of a history request in seconds; the step is at least 1.
struct BucketWindow {
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::int64_t m_step = 1;
};

// The bucket a time falls in: the time less its distance from the start modulo the step
// (a remainder with the sign of that distance).
std::int64_t BucketTime(std::int64_t time, const BucketWindow& window);

// Rows whose stored message does not parse are left out; health samples count only with
// a rail or the temperature.
DeviceHistory BucketDeviceHistory(const std::vector<FetchDeviceInfoData>& states, const BucketWindow& window);
HealthHistory BucketHealthHistory(const std::vector<FetchHubHealthHistoryData>& samples, const BucketWindow& window);
HubHistory BucketHubHistory(const std::vector<FetchHubInfoData>& states, const BucketWindow& window);

}  // namespace qdrm::query
