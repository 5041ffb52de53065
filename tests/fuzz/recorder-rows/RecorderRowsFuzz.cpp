// Rows of the recorder's database read back into its history replies: stored messages
// (port states, health, device records) that may be anything, at any times, bucketed by
// any window and step and written in both reply forms.
//
// Every reply must come out as JSON that parses back (stored floats that are no number,
// texts that are no UTF-8). Input: two bytes choosing the window's start and step, then
// records, each a time byte, a length byte and that many bytes of stored message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonWriter.h"
#include "qdrmrecorder/http/HistoryBuckets.h"
#include "qdrmrecorder/http/HistoryResponses.h"

namespace {

namespace query = qdrm::query;
namespace history = qdrm::history;

template <typename Build>
void Write(Build&& build) {
    qdrm::json::JsonWriter out;
    build(out);
    rapidjson::Document parsed;
    if (!qdrm::json::ParseJSONText(parsed, out.Take())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Steps from 1 to 64 s (gap filling below 31), windows from before the epoch on.
    const query::BucketWindow window{static_cast<std::int64_t>(data[0]) * 7 - 300, 100000, 1 + data[1] % 64};
    std::vector<std::string> messages;
    std::vector<std::int64_t> times;
    for (std::size_t at = 2; at + 2 <= size;) {
        const std::int64_t time = static_cast<std::int64_t>(data[at]) * 30 - 600;
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        messages.emplace_back(reinterpret_cast<const char*>(data + at + 2), length);
        times.push_back(time);
        at += 2 + length;
    }

    std::vector<query::FetchDeviceInfoData> deviceRows;
    std::vector<query::FetchHubHealthHistoryData> healthRows;
    std::vector<query::FetchHubInfoData> hubRows;
    std::vector<query::FetchHubEventData> hubEvents;
    std::vector<query::FetchDeviceEventData> deviceEvents;
    query::DeviceDataById devices;
    query::SearchDevicesMap found;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto port = static_cast<std::int32_t>(i % 5);
        deviceRows.push_back({"HUB", port, times[i], messages[i]});
        healthRows.push_back({times[i], messages[i]});
        hubRows.push_back({i % 2 ? "DEV" : "", messages[i], times[i], static_cast<std::int32_t>(i % 2), port});
        hubEvents.push_back({times[i], 1u << (i % 12), messages[i]});
        deviceEvents.push_back({times[i], 1u << (i % 12), "HUB", port - 1});
        devices[static_cast<std::int32_t>(i)] = messages[i];
        found["S" + std::to_string(i)] = {times[i], times[i], messages[i], "", ""};
    }

    const auto deviceHistory = query::BucketDeviceHistory(deviceRows, window);
    const auto healthHistory = query::BucketHealthHistory(healthRows, window);
    const auto hubHistory = query::BucketHubHistory(hubRows, window);
    history::PageRequest page;
    page.m_offset = data[0] % 4;
    page.m_limit = data[1] % 3;
    page.m_reform = [](std::int64_t offset, std::int64_t limit) { return std::to_string(offset + limit); };

    const auto deviceEntries = history::EntriesOf(deviceHistory);
    const auto healthEntries = history::EntriesOf(healthHistory);
    const auto hubEntries = history::EntriesOf(hubHistory);
    const auto hubEventEntries = history::EntriesOf(hubEvents);
    const auto deviceEventEntries = history::EntriesOf(deviceEvents);
    const history::DeviceLookup lookup = [&devices](const std::set<std::int32_t>& ids) {
        query::DeviceDataById some;
        for (const std::int32_t id : ids)
            if (devices.count(id)) some[id] = devices.at(id);
        return some;
    };
    Write([&](auto& out) { history::DoHttpGetDeviceStateHistoryArray(out, deviceEntries); });
    Write([&](auto& out) { history::DoHttpGetDeviceStateHistoryPaginated(out, deviceEntries, "DEV", page); });
    Write([&](auto& out) { history::DoHttpGetHubHealthHistoryArray(out, healthEntries); });
    Write([&](auto& out) { history::DoHttpGetHubHealthHistoryPaginated(out, healthEntries, "HUB", page); });
    Write([&](auto& out) { history::DoHttpGetHubStateHistoryArray(out, hubEntries, lookup); });
    Write([&](auto& out) { history::DoHttpGetHubStateHistoryPaginated(out, hubEntries, lookup, "HUB", page); });
    Write([&](auto& out) { history::DoHttpGetHubEventHistoryArray(out, hubEventEntries); });
    Write([&](auto& out) { history::DoHttpGetHubEventHistoryPaginated(out, hubEventEntries, "HUB", page); });
    Write([&](auto& out) { history::DoHttpGetDeviceEventHistoryPaginated(out, deviceEventEntries, "DEV", page); });
    Write([&](auto& out) { history::DoHttpSearchArray(out, found); });
    Write([&](auto& out) { history::DoHttpSearchPaginated(out, found, page); });
    if (!found.empty()) {
        Write([&](auto& out) { history::DoHttpGetDeviceInfoClassic(out, found.begin()->second); });
        Write([&](auto& out) { history::DoHttpGetDeviceInfoV1(out, found.begin()->second); });
    }
    return 0;
}
