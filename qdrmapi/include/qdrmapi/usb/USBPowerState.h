#pragma once
// Power state of a USB device as the operating system reports it.
#include <cstdint>

namespace qdrm::api {

enum class USBPowerState : std::int32_t {
    Unknown = 0,
    D0 = 1,  // on
    D1 = 2,  // off
    D2 = 3,  // low power
    D3 = 4,  // deep sleep
};

// "D0" .. "D3", and "Unknown" for any other value.
const char* USBPowerStateToString(USBPowerState state);
// "On", "Off", "Low power", "Deep sleep", and "Unknown" for any other value.
const char* USBPowerStateDescription(USBPowerState state);

}  // namespace qdrm::api
