#pragma once
// The plain records the recorder's history queries fill and its HTTP API reads. Fields
// named "data" hold a stored message (serialised snapshot schema) exactly as stored.
#include <cstdint>
#include <map>
#include <string>

namespace qdrm::query {

struct FetchDeviceInformation {
    std::string m_serialNumber;
    std::uint16_t m_vid = 0;
    std::uint16_t m_pid = 0;
    std::string m_manufacturer;
    std::string m_description;
    std::string m_phoneIdentity;
    std::string m_phoneSerialNumber;
    std::int64_t m_firstSeen = 0;
    std::int64_t m_lastSeen = 0;
};

struct FetchHubInformation {
    std::string m_serialNumber;
    std::string m_manufacturer;
    std::string m_model;
    std::string m_firmwareRevision;
    std::string m_bootloaderRevision;
    std::string m_formFactor;
    std::int64_t m_firstSeen = 0;
    std::int64_t m_lastSeen = 0;
};

// One attach or detach; the event type is a notification-type bit.
struct FetchDeviceEventData {
    std::int64_t m_timeStamp = 0;
    std::uint32_t m_eventType = 0;
    std::string m_hubSerialNumber;
    std::int32_t m_hubPort = -1;
};

// One stored time of a history's series, where its row's data is not needed.
struct StoredTime {
    std::int64_t m_timeStamp = 0;
};

// One stored port state of a device (SlotState data).
struct FetchDeviceInfoData {
    std::string m_hubSerialNumber;
    std::int32_t m_port = 0;
    std::int64_t m_timeStamp = 0;
    std::string m_data;
};

// One health sample (Health data).
struct FetchHubHealthHistoryData {
    std::int64_t m_timeStamp = 0;
    std::string m_data;
};

// One unacknowledged alarm of a hub, with the Health data of its snapshot.
struct FetchHubEventData {
    std::int64_t m_timeStamp = 0;
    std::uint32_t m_eventType = 0;
    std::string m_data;
};

// One stored port state of a hub (SlotState data); no device: empty serial, row id 0.
struct FetchHubInfoData {
    std::string m_deviceSerialNumber;
    std::string m_data;
    std::int64_t m_timeStamp = 0;
    std::int32_t m_deviceId = 0;
    std::int32_t m_port = 0;
};

struct FetchRfidEventData {
    std::int64_t m_timeStamp = 0;
    std::uint32_t m_eventType = 0;
    std::string m_rfid;
};

// One device found by search or serial number (ConnectedDevice data).
struct SearchDevicesData {
    std::int64_t m_firstSeen = 0;
    std::int64_t m_lastSeen = 0;
    std::string m_data;
    std::string m_phoneIdentity;
    std::string m_phoneSerialNumber;
};

// Device row id to its ConnectedDevice data.
using DeviceDataById = std::map<std::int32_t, std::string>;
// Device serial number to what the search found.
using SearchDevicesMap = std::map<std::string, SearchDevicesData>;

}  // namespace qdrm::query
