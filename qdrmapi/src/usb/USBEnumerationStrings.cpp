// The display texts of the small USB enumerations.
#include <iterator>

#include "qdrmapi/usb/HostControllerType.h"
#include "qdrmapi/usb/USBConnectionStatus.h"
#include "qdrmapi/usb/USBDeviceType.h"
#include "qdrmapi/usb/USBPowerState.h"

namespace qdrm::api {

namespace {

// The text at the value's position, `fallback` for a value outside the table.
template <typename Enum, std::size_t N>
const char* Lookup(const char* const (&texts)[N], Enum value, const char* fallback) {
    // Widening to a signed type lets one check cover enums of any smaller underlying type: a
    // negative value fails the first comparison instead of turning into a huge index.
    const auto index = static_cast<long long>(value);
    return index >= 0 && index < static_cast<long long>(N) ? texts[index] : fallback;
}

}  // namespace

const char* USBPowerStateToString(USBPowerState state) {
    // The enumerator's number is the position, so value 1 gives "D0". A change to the enum must be
    // made here and in the description table below, in the same order.
    static constexpr const char* kNames[] = {"Unknown", "D0", "D1", "D2", "D3"};
    return Lookup(kNames, state, "Unknown");
}

const char* USBPowerStateDescription(USBPowerState state) {
    // Runs parallel to the names above: value 3 is "D2" there and "Low power" here.
    static constexpr const char* kDescriptions[] = {"Unknown", "On", "Off", "Low power", "Deep sleep"};
    return Lookup(kDescriptions, state, "Unknown");
}

const char* USBConnectionStatusToString(USBConnectionStatus status) {
    // An out-of-range status gets the text of position 0, so in the output it cannot be told apart
    // from an empty port.
    static constexpr const char* kNames[] = {"NoDeviceConnected",
                                             "DeviceConnected",
                                             "DeviceFailedEnumeration",
                                             "DeviceGeneralFailure",
                                             "DeviceCausedOvercurrent",
                                             "DeviceNotEnoughPower",
                                             "DeviceNotEnoughBandwidth",
                                             "DeviceHubNestedTooDeeply",
                                             "DeviceInLegacyHub",
                                             "DeviceEnumerating",
                                             "DeviceReset"};
    return Lookup(kNames, status, "NoDeviceConnected");
}

const char* GetUSBDeviceTypeString(USBDeviceType type) {
    // The array size is deduced by Lookup, so a name added at the end is reachable without
    // changing a bound.
    static constexpr const char* kNames[] = {"Unknown", "Android", "Apple", "MassStorage"};
    return Lookup(kNames, type, "Unknown");
}

const char* HostControllerTypeToString(HostControllerType type) {
    // Value 4 gives "XHCI", and 7, just past the last entry, gives "Unknown".
    static constexpr const char* kNames[] = {"Unknown", "OHCI", "UHCI", "EHCI", "XHCI", "VHCI", "Thunderbolt"};
    return Lookup(kNames, type, "Unknown");
}

}  // namespace qdrm::api
