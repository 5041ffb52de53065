#pragma once
// What counts as a USB device in sysfs. The hot-plug source and the registry walk both
// ask this one question, so that the devices one reports are the devices the other
// finds: a device that only one of them counted would make every scan disagree with
// the notifications.
#include <cstdint>
#include <optional>

#include "qdrmplatform/usb/SysfsDevice.h"

namespace qdrm::platform {

struct SysfsUSBIdentity {
    std::uint32_t m_location = 0;
    std::uint64_t m_deviceNumber = 0;  // a device plugged in again gets another
    std::uint16_t m_vendorID = 0;
    std::uint16_t m_productID = 0;
    std::uint8_t m_deviceClass = 0;
};

// The folder of a USB device that is no root hub, named as the kernel names devices
// with a location, whose "devnum", "idVendor", "idProduct" and "bDeviceClass" all
// read as numbers in range; none otherwise (a device still being set up, or one
// beyond port 15 or six hops).
std::optional<SysfsUSBIdentity> ReadUSBDeviceIdentity(const SysfsDevice& folder);

}  // namespace qdrm::platform
