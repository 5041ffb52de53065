/*
 * Reads the numbers that identify a USB device from its sysfs folder, taking the location from the
 * folder's name and the rest from its attributes.
 */
#include "qdrmplatform/usb/SysfsUSBDevice.h"

#include "qdrmplatform/usb/SysfsAttributes.h"

namespace qdrm::platform {

std::optional<SysfsUSBIdentity> ReadUSBDeviceIdentity(const SysfsDevice& folder) {
    const auto name = sysfs::ParseUSBDeviceName(folder.Name());
    const auto location = name ? sysfs::LocationFromName(*name) : std::nullopt;
    // Root hubs and interfaces end here, since their names give no location.
    if (!location) return std::nullopt;
    const auto deviceNumber = folder.ReadDecimal("devnum");
    const auto vendorID = folder.ReadHex("idVendor", 0xFFFF);
    const auto productID = folder.ReadHex("idProduct", 0xFFFF);
    const auto deviceClass = folder.ReadHex("bDeviceClass", 0xFF);
    // All four are required, so a folder that vanishes halfway through gives nullopt and not a
    // half-filled identity.
    if (!deviceNumber || !vendorID || !productID || !deviceClass) return std::nullopt;
    return SysfsUSBIdentity{*location, *deviceNumber, static_cast<std::uint16_t>(*vendorID),
                            static_cast<std::uint16_t>(*productID), static_cast<std::uint8_t>(*deviceClass)};
}

}  // namespace qdrm::platform
