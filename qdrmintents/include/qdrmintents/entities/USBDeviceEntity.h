#pragma once
// One USB device on a hub port, with the hub it hangs on. Two devices are the same
// entity when their serial numbers are.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qdrmintents/entities/DeviceType.h"
#include "qdrmintents/entities/Display.h"
#include "qdrmintents/entities/USBHubEntity.h"
#include "qdrmintents/records/ApiRecords.h"

namespace qdrm::intents {

struct USBDeviceEntity {
    USBDeviceEntity(JSON_Device record, std::int64_t port, USBHubEntity hubEntity);

    std::string id;  // the serial number
    JSON_Device device;
    EntityProperty<std::string> serialNumber{"USB Serial Number"};
    EntityProperty<USBHubEntity> hub;
    EntityProperty<std::int64_t> portNumber{"Hub Port Number"};
    EntityProperty<std::optional<std::string>> phoneModel{"Model"};
    EntityProperty<std::int64_t> locationID{"USB Location ID"};
    EntityProperty<std::optional<std::string>> phoneSerialNumber{"Internal Serial Number"};
    EntityProperty<std::optional<std::int64_t>> batterLevel{"Battery level"};
    EntityProperty<DeviceType> deviceType{"Type"};
    EntityProperty<std::optional<std::string>> imei{"IMEI"};
    EntityProperty<std::optional<std::string>> trustLevel{"Trust Level"};
    EntityProperty<std::optional<std::int64_t>> batteryHealthPercent{"Battery Health"};
    EntityProperty<std::optional<std::string>> phoneName{"Name"};
    EntityProperty<std::optional<std::string>> phoneSoftwareVersion{"Software Version"};
    EntityProperty<std::optional<std::int64_t>> phoneECID{"Exclusive Chip ID"};
    EntityProperty<std::optional<std::string>> phoneProductType{"Product Type"};
    EntityProperty<std::optional<std::string>> phoneOSType{"Operating system type"};
    EntityProperty<std::optional<std::string>> phoneColour{"Colour"};
    EntityProperty<std::string> description{"USB Description"};
    EntityProperty<std::string> manufacturer{"USB Manufacturer"};
    EntityProperty<std::string> usbVersion{"USB Version"};
    EntityProperty<std::string> usbSpeed{"USB Speed"};
    EntityProperty<std::int64_t> vid{"USB Vendor ID"};
    EntityProperty<std::int64_t> pid{"USB Product ID"};
    EntityProperty<std::optional<std::int64_t>> endpointMemory{"USB Endpoint Memory Used (bytes)"};

    static const TypeDisplayRepresentation& typeDisplayRepresentation();
    // Title: "<description> on port <n>"; subtitle: "<description> (<serial>) @ <location,
    // 8 hex digits> on port <n> of <hub product name> (<hub serial>)"; the image is named
    // after the type's raw value.
    DisplayRepresentation displayRepresentation() const;
    // The properties in declared order; the hub as its serial number, the type as its raw value.
    std::vector<PropertyView> Properties() const;

    bool operator==(const USBDeviceEntity& other) const noexcept { return id == other.id; }
};

// A USB version number as plain decimal text, without a trailing ".0" ("2", "2.1", "3.2").
std::string FormatVersionNumber(double version);

}  // namespace qdrm::intents

template <>
struct std::hash<qdrm::intents::USBDeviceEntity> {
    std::size_t operator()(const qdrm::intents::USBDeviceEntity& device) const noexcept {
        return std::hash<std::string>()(device.id);
    }
};
