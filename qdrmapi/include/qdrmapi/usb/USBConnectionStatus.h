#pragma once
// The connection state of a USB port, as the system reports it for the device there.
#include <cstdint>

namespace qdrm::api {

enum class USBConnectionStatus : std::int32_t {
    NoDeviceConnected = 0,
    DeviceConnected = 1,
    DeviceFailedEnumeration = 2,
    DeviceGeneralFailure = 3,
    DeviceCausedOvercurrent = 4,
    DeviceNotEnoughPower = 5,
    DeviceNotEnoughBandwidth = 6,
    DeviceHubNestedTooDeeply = 7,
    DeviceInLegacyHub = 8,
    DeviceEnumerating = 9,
    DeviceReset = 10,
};

// The enumerator's name; "NoDeviceConnected" for any value outside 1..10.
const char* USBConnectionStatusToString(USBConnectionStatus status);

}  // namespace qdrm::api
