#pragma once
// Pieces the history replies share: the paging envelope, the port averages of a bucket
// and a device's identity in both forms.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "DataStorage_protobuf.pb.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmrecorder/http/HistoryResponses.h"

namespace qdrm::history::detail {

// The notification name of an event's type bit.
inline std::string_view EventName(std::uint32_t type) {
    return common::GetNotificationTypeString(static_cast<common::NotificationType>(type));
}

// About the size of one printed entry of the bucketed histories (a day at one-minute
// steps has 1440), so that room for a long reply is made once: health, then the port
// states of a device or hub, classic and version 1.
inline constexpr std::size_t kHealthEntryBytes = 160;
inline constexpr std::size_t kHealthEntryBytesV1 = 360;
inline constexpr std::size_t kPortEntryBytes = 200;
inline constexpr std::size_t kPortEntryBytesV1 = 400;

// The envelope of `total` entries; `fill(first, last)` writes the value of "result" with
// the page's entries, positions first to last (exclusive).
template <typename Fill>
void Paginate(json::JsonWriter& out, std::size_t total, const PageRequest& page, Fill&& fill) {
    const std::int64_t count = static_cast<std::int64_t>(total);
    const std::int64_t offset = std::max<std::int64_t>(page.m_offset, 0);
    const std::int64_t limit = page.m_limit > 0 ? page.m_limit : count;
    out.StartObject();
    out.Key("_metadata").StartObject();
    out.Member("offset", offset).Member("limit", limit).Member("total", count);
    out.Key("links");
    AddLinks(out, offset, limit, count, page);
    out.EndObject();
    const std::int64_t first = std::min(offset, count);
    const std::int64_t last = std::min(offset + limit, count);
    out.Key("result");
    fill(static_cast<std::size_t>(first), static_cast<std::size_t>(last));
    out.EndObject();
}

// The entries of an ordered container at positions first to last.
template <typename Container, typename Visit>
void ForEachOnPage(const Container& entries, std::size_t first, std::size_t last, Visit&& visit) {
    auto at = entries.begin();
    std::advance(at, static_cast<std::ptrdiff_t>(first));
    for (std::size_t position = first; position < last; ++position, ++at) visit(*at);
}

// "Current_mA", "Voltage_10mV", "BatteryLevel" and "BatteryTemperature" of a bucket.
template <typename Bucket>
void AddClassicPortAverages(json::JsonWriter& out, const Bucket& bucket) {
    out.Member("Current_mA", bucket.m_currentSum / bucket.m_sampleCount);
    if (bucket.m_voltageSum > 0) out.Member("Voltage_10mV", bucket.m_voltageSum / bucket.m_voltageCount);
    if (bucket.m_batteryLevelSum > 0) out.Member("BatteryLevel", bucket.m_batteryLevelSum / bucket.m_batteryCount);
    if (bucket.m_batteryTemperatureSum > 0)
        out.Member("BatteryTemperature", bucket.m_batteryTemperatureSum / bucket.m_batteryCount);
}

// The "port" object of version 1: index, current, volts, the hub, the battery.
template <typename Bucket>
void AddPortObject(json::JsonWriter& out, const Bucket& bucket, const std::string& hubSerial) {
    out.StartObject();
    out.Member("index", bucket.m_port);
    out.Member("current", bucket.m_currentSum / bucket.m_sampleCount);
    if (bucket.m_voltageSum > 0)
        out.Member("volts", static_cast<double>(bucket.m_voltageSum) / 100.0 / bucket.m_voltageCount);
    out.Key("hub").StartObject().Member("id", hubSerial).EndObject();
    if (bucket.m_batteryLevelSum > 0 || bucket.m_batteryTemperatureSum > 0) {
        out.Key("battery").StartObject();
        if (bucket.m_batteryLevelSum > 0) out.Member("level", bucket.m_batteryLevelSum / bucket.m_batteryCount);
        if (bucket.m_batteryTemperatureSum > 0)
            out.Member("temperature", bucket.m_batteryTemperatureSum / bucket.m_batteryCount);
        out.EndObject();
    }
    out.EndObject();
}

// A phone's name and serial as version 1 shows them ("system"), when it has either.
inline void AddSystem(json::JsonWriter& out, const std::string& identity, const std::string& serial) {
    if (identity.empty() && serial.empty()) return;
    out.Key("system").StartObject();
    if (!identity.empty()) out.Member("name", identity);
    if (!serial.empty()) out.Member("serialNumber", serial);
    out.EndObject();
}

// The members of a device found by search or serial, classic: times, phone texts, then
// its record.
inline void AddClassicDevice(json::JsonWriter& out, const query::SearchDevicesData& info,
                             const pbs::ConnectedDevice& device) {
    out.Member("FirstSeen", info.m_firstSeen);
    out.Member("LastSeen", info.m_lastSeen);
    if (!info.m_phoneIdentity.empty()) out.Member("PhoneIdentity", info.m_phoneIdentity);
    if (!info.m_phoneSerialNumber.empty()) out.Member("PhoneSerialNumber", info.m_phoneSerialNumber);
    out.Member("SerialNumber", device.m_serial());
    out.Member("Manufacturer", device.m_manufacturer());
    out.Member("Description", device.m_description());
    out.Member("VID", device.m_vid());
    out.Member("PID", device.m_pid());
}

// The same in version 1.
inline void AddDeviceV1(json::JsonWriter& out, const query::SearchDevicesData& info,
                        const pbs::ConnectedDevice& device) {
    out.Member("firstSeen", Milliseconds(info.m_firstSeen));
    out.Member("lastSeen", Milliseconds(info.m_lastSeen));
    out.Member("id", device.m_serial());
    out.Member("manufacturer", device.m_manufacturer());
    out.Member("description", device.m_description());
    out.Member("vid", device.m_vid());
    out.Member("pid", device.m_pid());
    AddSystem(out, info.m_phoneIdentity, info.m_phoneSerialNumber);
}

}  // namespace qdrm::history::detail
