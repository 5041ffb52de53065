#pragma once
// The "connection" object of the cloud schema: how a USB device, or a hub's own USB
// node, is attached to this computer (status, speeds, version, USB or Thunderbolt).
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

class Device;
class USBNode;

// Writes member "connection" of the object `target` refers to. `hub` is null for a
// device; for a hub it is the hub and `node` its upstream USB node.
void CloudSchemaPopulateConnectionTypeFromUSBNode(json::ValueReference target, const USBNode& node, const Device* hub);
// Writes member "host" of `object` for the hub's root node (its USB 3 half when there is
// one); nothing when the hub is null or its root is not in the USB tree.
void CloudSchemaPopulateHostFromLocalDevice(json::ValueReference object, const Device* hub);

}  // namespace qdrm::api
