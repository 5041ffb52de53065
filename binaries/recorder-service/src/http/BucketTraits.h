#pragma once
// What each history adds to a bucket and how it fills one in (see BucketStream.h): a
// device's port states, a hub's health, the port states of a hub's ports, and stored
// times alone for counting entries.
#include <cstdint>

#include "DataStorage_protobuf.pb.h"
#include "qdrmrecorder/db/QueryRecords.h"
#include "qdrmrecorder/http/HistoryBuckets.h"

namespace qdrm::query {

// A row whose stored message does not parse does not count.
class DeviceStateTraits {
public:
    using Row = FetchDeviceInfoData;
    using Bucket = CollectDeviceInfoData;
    bool Add(Bucket& bucket, const Row& row, std::int64_t time);
    Bucket Fill(const Bucket& before, const Bucket& after, std::int64_t time);

private:
    pbs::SlotState m_state;
};

// A sample counts only with a rail or the temperature.
class HealthTraits {
public:
    using Row = FetchHubHealthHistoryData;
    using Bucket = CollectHealthHistoryData;
    bool Add(Bucket& bucket, const Row& row, std::int64_t time);
    Bucket Fill(const Bucket& before, const Bucket& after, std::int64_t time);

private:
    pbs::Health m_health;
};

class HubStateTraits {
public:
    using Row = FetchHubInfoData;
    using Bucket = CollectHubInfoData;
    bool Add(Bucket& bucket, const Row& row, std::int64_t time);
    Bucket Fill(const Bucket& before, const Bucket& after, std::int64_t time);

private:
    pbs::SlotState m_state;
};

// Every stored time counts: the entries of port states, counted from the indexes alone.
struct TimeTraits {
    using Row = StoredTime;
    struct Bucket {};
    bool Add(Bucket&, const Row&, std::int64_t) { return true; }
    Bucket Fill(const Bucket&, const Bucket&, std::int64_t) { return {}; }
};

}  // namespace qdrm::query
