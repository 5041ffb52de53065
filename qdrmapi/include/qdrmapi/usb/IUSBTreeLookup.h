#pragma once
// What the hub devices and their records ask of the computer's USB tree: nodes by
// location and by serial port, the roots and children, and power states. The USB tree
// registers itself as the current lookup; until one is registered no node is found.
#include <cstdint>
#include <memory>
#include <vector>

#include "qdrmapi/usb/LocationID.h"
#include "qdrmapi/usb/USBPowerState.h"

namespace qdrm::common {
class ConnectionDescriptor;
}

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
    // The serial function whose port the descriptor opens, or empty.
    virtual std::shared_ptr<USBNode> FindNodeByConnectionDescriptor(
        const common::ConnectionDescriptor& descriptor) const = 0;
    // The first root below which a node has the location, or empty.
    virtual std::shared_ptr<USBNode> FindRootNodeContainingLocationID(LocationID location) const = 0;
    // The node's children; the roots for an empty node.
    virtual std::vector<std::shared_ptr<USBNode>> GetUSBNodeChildEntries(const std::shared_ptr<USBNode>& node) const = 0;
    // Whether the node at `location` lies in the subtree below the node at `ancestor`.
    // By default a walk through the children; the tree answers it under one lock.
    virtual bool IsDependentOn(LocationID location, LocationID ancestor) const;
    // A scan has been completed and its result installed.
    virtual bool HasTree() const = 0;
    // The endpoint memory of every node on the node's host controller; 0 when unknown.
    virtual std::uint32_t GetUSBMemoryUsage(const std::shared_ptr<USBNode>&) const { return 0; }

    // The registered lookup, or empty. Callers keep the returned pointer for the
    // duration of one search, so a lookup replaced meanwhile stays alive.
    static std::shared_ptr<const IUSBTreeLookup> Current();
    static void SetCurrent(std::shared_ptr<const IUSBTreeLookup> lookup);
};

}  // namespace qdrm::api
