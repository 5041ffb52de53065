#pragma once
// The device registry as the USB tree's scan reads it: the root of the service plane,
// an entry found by its path, and the user-client interface of a USB device entry.
// Entries themselves (names, properties, children, parents) are IRegistryEntry.
#include <memory>
#include <string_view>

#include "qdrmplatform/registry/RegistryEntry.h"
#include "qdrmplatform/usb/USBDeviceAccess.h"

namespace qdrm::platform {

class IRegistry {
public:
    virtual ~IRegistry() = default;

    // The root of the IOService plane ("IOService:/").
    virtual RegistryEntryPtr Root() const = 0;
    // The entry whose IOService path is `path`; null when there is none.
    virtual RegistryEntryPtr EntryFromPath(std::string_view path) const = 0;
    // An interface for requests to the USB device of this entry; null when the device
    // cannot be opened (no such device, or no access).
    virtual USBDeviceAccessPtr OpenUSBDevice(const RegistryEntryPtr& device) const = 0;
};

using RegistryPtr = std::shared_ptr<const IRegistry>;

}  // namespace qdrm::platform
