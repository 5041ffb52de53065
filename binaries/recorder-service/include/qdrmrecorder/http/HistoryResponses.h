#pragma once
// The JSON bodies of the recorder's history replies, in the classic form (seconds, plain
// arrays and objects) and in the paged form of version 1 (milliseconds, an envelope with
// "_metadata" and "result"). The builders write the whole body straight into its text;
// a bucketed history's entries are written as its query makes them, never held whole.
// The device and hub identities they add are looked up through the recorder.
#include <cstdint>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "qdrmlib/json/JsonWriter.h"
#include "qdrmrecorder/db/QueryRecords.h"
#include "qdrmrecorder/http/HistoryBuckets.h"

namespace qdrm::pbs {
class Health;
}

namespace qdrm::history {

// What a paged reply needs of its request.
struct PageRequest {
    std::int32_t m_offset = 0;
    // 0 or absent: every entry.
    std::int32_t m_limit = 0;
    // The request's target as received, percent-decoded.
    std::string m_self;
    // The target with other paging arguments, the rest as they were.
    std::function<std::string(std::int64_t offset, std::int64_t limit)> m_reform;
};

// The entries of a bucketed history as a reply writes them: how many there are, and
// `m_visit(first, last, write)`, which hands those at positions first to last to `write`
// in order.
template <typename Bucket>
struct HistoryEntries {
    using Write = std::function<void(const Bucket&)>;
    std::size_t m_total = 0;
    std::function<void(std::size_t first, std::size_t last, const Write& write)> m_visit;
};

// The entries of a history or a list made whole in memory.
template <typename History>
HistoryEntries<typename History::mapped_type> EntriesOf(const History& history) {
    HistoryEntries<typename History::mapped_type> entries;
    entries.m_total = history.size();
    entries.m_visit = [&history](std::size_t first, std::size_t last, const auto& write) {
        auto at = history.begin();
        std::advance(at, static_cast<std::ptrdiff_t>(first));
        for (std::size_t position = first; position < last; ++position, ++at) write(at->second);
    };
    return entries;
}
template <typename Row>
HistoryEntries<Row> EntriesOf(const std::vector<Row>& rows) {
    HistoryEntries<Row> entries;
    entries.m_total = rows.size();
    entries.m_visit = [&rows](std::size_t first, std::size_t last, const auto& write) {
        for (std::size_t position = first; position < last; ++position) write(rows[position]);
    };
    return entries;
}

// The stored records of the devices with these row ids, for the hub history.
using DeviceLookup = std::function<query::DeviceDataById(const std::set<std::int32_t>& ids)>;

// The "links" object of "_metadata": "self", "next" while entries follow, "prev" unless
// at the start.
void AddLinks(json::JsonWriter& out, std::int64_t offset, std::int64_t limit, std::int64_t total,
              const PageRequest& page);

// Seconds to the milliseconds of version 1, saturated.
std::int64_t Milliseconds(std::int64_t seconds);
// Half away from zero, to two decimals.
double RoundTwoDecimals(double value);

// The member "device" or "hub" with the identity, inside an object being written.
void AddDeviceDetailsEntry(json::JsonWriter& out, const std::string& deviceSerial);
void AddHubEntryDetails(json::JsonWriter& out, const std::string& hubSerial);
// One Health message as an object, as the classic reply shows it (values unrounded) and
// as version 1 does.
void AddHubHealthDataHelper(json::JsonWriter& out, const pbs::Health& health);
void AddHubHealthDataHelperPaginated(json::JsonWriter& out, const pbs::Health& health);
// The member `name` with "UV", "OV" or "OV UV"; nothing for any other flags value.
void AddSingleVoltageFlags(json::JsonWriter& out, const char* name, std::uint32_t flags);

void DoHttpGetDeviceStateHistoryArray(json::JsonWriter& out, const HistoryEntries<query::CollectDeviceInfoData>& history);
void DoHttpGetDeviceStateHistoryPaginated(json::JsonWriter& out,
                                          const HistoryEntries<query::CollectDeviceInfoData>& history,
                                          const std::string& deviceSerial, const PageRequest& page);
void DoHttpGetDeviceEventHistoryArray(json::JsonWriter& out, const HistoryEntries<query::FetchDeviceEventData>& events);
void DoHttpGetDeviceEventHistoryPaginated(json::JsonWriter& out, const HistoryEntries<query::FetchDeviceEventData>& events,
                                          const std::string& deviceSerial, const PageRequest& page);
void DoHttpGetDeviceInfoClassic(json::JsonWriter& out, const query::SearchDevicesData& info);
void DoHttpGetDeviceInfoV1(json::JsonWriter& out, const query::SearchDevicesData& info);
void DoHttpGetHubHealthHistoryArray(json::JsonWriter& out, const HistoryEntries<query::CollectHealthHistoryData>& history);
void DoHttpGetHubHealthHistoryPaginated(json::JsonWriter& out,
                                        const HistoryEntries<query::CollectHealthHistoryData>& history,
                                        const std::string& hubSerial, const PageRequest& page);
// "Devices" lists every device sampled in the entries written, "devices" the device of
// each entry on the page.
void DoHttpGetHubStateHistoryArray(json::JsonWriter& out, const HistoryEntries<query::CollectHubInfoData>& history,
                                   const DeviceLookup& devices);
void DoHttpGetHubStateHistoryPaginated(json::JsonWriter& out, const HistoryEntries<query::CollectHubInfoData>& history,
                                       const DeviceLookup& devices, const std::string& hubSerial,
                                       const PageRequest& page);
void DoHttpGetHubEventHistoryArray(json::JsonWriter& out, const HistoryEntries<query::FetchHubEventData>& events);
void DoHttpGetHubEventHistoryPaginated(json::JsonWriter& out, const HistoryEntries<query::FetchHubEventData>& events,
                                       const std::string& hubSerial, const PageRequest& page);
void DoHttpSearchArray(json::JsonWriter& out, const query::SearchDevicesMap& found);
void DoHttpSearchPaginated(json::JsonWriter& out, const query::SearchDevicesMap& found, const PageRequest& page);
void DoHttpGetRfidEventsArray(json::JsonWriter& out, const HistoryEntries<query::FetchRfidEventData>& events);
void DoHttpGetRfidEventsPaginated(json::JsonWriter& out, const HistoryEntries<query::FetchRfidEventData>& events,
                                  const PageRequest& page);

}  // namespace qdrm::history
