#pragma once
// What the hub-state records and hub reports ask of the computer's USB tree: the
// node at a location and the few facts they report about it. The USB tree registers itself
// as the current lookup; until one is registered no location has a node.
#include <cstdint>
#include <memory>

#include "qdrmapi/usb/LocationID.h"
#include "qdrmapi/usb/USBDeviceIdentity.h"
#include "qdrmapi/usb/USBPowerState.h"
#include "qdrmapi/usb/USBSpeed.h"

namespace qdrm::api {

class USBNode;

class IUSBTreeLookup {
public:
    virtual ~IUSBTreeLookup() = default;

    // The node at the location in the last completed scan, or empty (always empty
    // for InvalidLocationID).
    virtual std::shared_ptr<USBNode> FindNodeByLocationID(LocationID location) const = 0;
    virtual LocationID GetLocationID(const USBNode& node) const = 0;
    virtual std::uint16_t GetVendorID(const USBNode& node) const = 0;
    virtual USBSpeed GetSpeed(const USBNode& node) const = 0;
    virtual USBPowerState GetCurrentPowerState(const USBNode& node) const = 0;
    // Ids, USB version and descriptor strings, as a hub snapshot reports them.
    virtual USBDeviceIdentity GetDeviceIdentity(const USBNode& node) const = 0;

    // The registered lookup, or empty. Callers keep the returned pointer for the
    // duration of one search, so a lookup replaced meanwhile stays alive.
    static std::shared_ptr<const IUSBTreeLookup> Current();
    static void SetCurrent(std::shared_ptr<const IUSBTreeLookup> lookup);
};

}  // namespace qdrm::api
