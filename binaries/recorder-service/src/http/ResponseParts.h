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

// The envelope of `total` entries; `fill(result, first, last)` writes the page's entries,
// positions first to last (exclusive), into "result".
template <typename Fill>
void Paginate(json::ValueReference root, std::size_t total, const PageRequest& page, Fill&& fill) {
    const std::int64_t count = static_cast<std::int64_t>(total);
    const std::int64_t offset = std::max<std::int64_t>(page.m_offset, 0);
    const std::int64_t limit = page.m_limit > 0 ? page.m_limit : count;
    json::ValueReference metadata = root["_metadata"];
    metadata["offset"] = offset;
    metadata["limit"] = limit;
    metadata["total"] = count;
    AddLinks(metadata["links"], offset, limit, count, page);
    const std::int64_t first = std::min(offset, count);
    const std::int64_t last = std::min(offset + limit, count);
    fill(root["result"], static_cast<std::size_t>(first), static_cast<std::size_t>(last));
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
void AddClassicPortAverages(json::ValueReference entry, const Bucket& bucket) {
    entry["Current_mA"] = bucket.m_currentSum / bucket.m_sampleCount;
    if (bucket.m_voltageSum > 0) entry["Voltage_10mV"] = bucket.m_voltageSum / bucket.m_voltageCount;
    if (bucket.m_batteryLevelSum > 0) entry["BatteryLevel"] = bucket.m_batteryLevelSum / bucket.m_batteryCount;
    if (bucket.m_batteryTemperatureSum > 0)
        entry["BatteryTemperature"] = bucket.m_batteryTemperatureSum / bucket.m_batteryCount;
}

// The "port" object of version 1: index, current, volts, the hub, the battery.
template <typename Bucket>
void AddPortObject(json::ValueReference port, const Bucket& bucket, const std::string& hubSerial) {
    port["index"] = bucket.m_port;
    port["current"] = bucket.m_currentSum / bucket.m_sampleCount;
    if (bucket.m_voltageSum > 0)
        port["volts"] = static_cast<double>(bucket.m_voltageSum) / 100.0 / bucket.m_voltageCount;
    port["hub"]["id"] = hubSerial;
    if (bucket.m_batteryLevelSum > 0 || bucket.m_batteryTemperatureSum > 0) {
        json::ValueReference battery = port["battery"];
        if (bucket.m_batteryLevelSum > 0) battery["level"] = bucket.m_batteryLevelSum / bucket.m_batteryCount;
        if (bucket.m_batteryTemperatureSum > 0)
            battery["temperature"] = bucket.m_batteryTemperatureSum / bucket.m_batteryCount;
    }
}

// A phone's name and serial as version 1 shows them, when it has either.
inline void AddSystem(json::ValueReference value, const std::string& identity, const std::string& serial) {
    if (identity.empty() && serial.empty()) return;
    json::ValueReference system = value["system"];
    if (!identity.empty()) system["name"] = identity;
    if (!serial.empty()) system["serialNumber"] = serial;
}

// A device found by search or serial, classic: times, phone texts, then its record.
inline void AddClassicDevice(json::ValueReference value, const query::SearchDevicesData& info,
                             const pbs::ConnectedDevice& device) {
    value["FirstSeen"] = info.m_firstSeen;
    value["LastSeen"] = info.m_lastSeen;
    if (!info.m_phoneIdentity.empty()) value["PhoneIdentity"] = info.m_phoneIdentity;
    if (!info.m_phoneSerialNumber.empty()) value["PhoneSerialNumber"] = info.m_phoneSerialNumber;
    value["SerialNumber"] = device.m_serial();
    value["Manufacturer"] = device.m_manufacturer();
    value["Description"] = device.m_description();
    value["VID"] = device.m_vid();
    value["PID"] = device.m_pid();
}

// The same in version 1.
inline void AddDeviceV1(json::ValueReference value, const query::SearchDevicesData& info,
                        const pbs::ConnectedDevice& device) {
    value["firstSeen"] = Milliseconds(info.m_firstSeen);
    value["lastSeen"] = Milliseconds(info.m_lastSeen);
    value["id"] = device.m_serial();
    value["manufacturer"] = device.m_manufacturer();
    value["description"] = device.m_description();
    value["vid"] = device.m_vid();
    value["pid"] = device.m_pid();
    AddSystem(value, info.m_phoneIdentity, info.m_phoneSerialNumber);
}

}  // namespace qdrm::history::detail
