#pragma once
// One hub that the API service lists, as the actions and the hub query hand it around.
// Two hubs are the same entity when their serial numbers are.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qdrmintents/entities/Display.h"
#include "qdrmintents/records/ApiRecords.h"

namespace qdrm::intents {

struct USBHubEntity {
    explicit USBHubEntity(JSON_Hub record);

    std::string id;  // the serial number
    JSON_Hub data;
    EntityProperty<std::string> serialNumber{"Serial Number"};
    EntityProperty<std::string> hardware{"Product Name"};
    EntityProperty<std::int64_t> ports{"Number of Ports"};
    EntityProperty<std::string> serialPort{"Virtual Serial Port"};  // "Unknown" when not known
    EntityProperty<std::string> firmware{"Firmware Version"};
    EntityProperty<std::string> formFactor{"Firmware Type"};
    EntityProperty<double> usbVersion{"USB Version"};

    static const TypeDisplayRepresentation& typeDisplayRepresentation();
    // Title: the product name; subtitle: "<name> (<serial>) @ <serial port> with <n> ports".
    DisplayRepresentation displayRepresentation() const;
    // The properties in declared order, with their names, titles and values.
    std::vector<PropertyView> Properties() const;

    bool operator==(const USBHubEntity& other) const noexcept { return id == other.id; }
};

}  // namespace qdrm::intents

template <>
struct std::hash<qdrm::intents::USBHubEntity> {
    std::size_t operator()(const qdrm::intents::USBHubEntity& hub) const noexcept {
        return std::hash<std::string>()(hub.id);
    }
};
