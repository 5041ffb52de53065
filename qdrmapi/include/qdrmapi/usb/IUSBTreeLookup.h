#pragma once
// What the hub-state records ask of the computer's USB tree: the node at a
// location and its power state. The USB tree registers itself as the current
// lookup; until one is registered no location has a node.
#include <cstdint>
#include <memory>

#include "qdrmapi/usb/LocationID.h"
#include "qdrmapi/usb/USBPowerState.h"

namespace qdrm::api {

class USBNode;

class IUSBTreeLookup {
public:
    virtual ~IUSBTreeLookup() = default;

    // The node at the location in the last completed scan, or empty (always empty
    // for InvalidLocationID).
    virtual std::shared_ptr<USBNode> FindNodeByLocationID(LocationID location) const = 0;
    // Read from the system at each call.
    virtual USBPowerState GetCurrentPowerState(const USBNode& node) const = 0;

    // The registered lookup, or empty. Callers keep the returned pointer for the
    // duration of one search, so a lookup replaced meanwhile stays alive.
    static std::shared_ptr<const IUSBTreeLookup> Current();
    static void SetCurrent(std::shared_ptr<const IUSBTreeLookup> lookup);
};

}  // namespace qdrm::api
