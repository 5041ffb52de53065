#pragma once
// The kinds of USB device the device entity tells apart.
#include <optional>
#include <string>

#include "qdrmintents/entities/Display.h"

namespace qdrm::intents {

enum class DeviceType { Other, Android, FlashDrive, iPhone };

template <>
struct EnumTraits<DeviceType> {
    static constexpr std::string_view typeName = "Device type";
    static constexpr std::array<EnumCase, 4> cases{{
        {"Other", "Device", "A USB device", "usb-device"},
        {"Android", "Android", "An Android phone", "Android"},
        {"FlashDrive", "USB Flash Drive", "A USB flash drive", "FlashDrive"},
        {"iPhone", "Apple", "An Apple phone or pad", "iPhone"},
    }};
};

// The kind from the API service's device type: "Android", "Apple", and "FlashDrive" or
// the service's own "MassStorage" for a drive; anything else, or none, is Other.
DeviceType DeviceTypeFromApi(const std::optional<std::string>& text);

}  // namespace qdrm::intents
