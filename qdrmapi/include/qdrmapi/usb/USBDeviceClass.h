#pragma once
// The USB class code of a device or interface (bDeviceClass, bInterfaceClass).
#include <cstdint>

namespace qdrm::usb {

using USBDeviceClass = std::uint8_t;

inline constexpr USBDeviceClass USBDeviceClassHub = 0x09;
inline constexpr USBDeviceClass USBDeviceClassVendorSpecific = 0xFF;

// Lower-case names ("hub", "vendor-specific"); "unknown" for a code without one.
const char* GetDeviceClassString(USBDeviceClass code);
// Names as the descriptor dump writes them ("Hub", "VendorSpecific"); "Reserved" for a
// code without one.
const char* GetUSBDeviceClassString(USBDeviceClass code);

}  // namespace qdrm::usb
