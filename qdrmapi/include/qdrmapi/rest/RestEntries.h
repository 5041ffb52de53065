#pragma once
// The REST API's description of a hub, a hub port and a USB device, in its lower camel
// case vocabulary. Each writes its members into an object the caller placed in the
// reply, in a fixed order; a conditional member (or a whole object of them) is left out
// when it does not apply. They read only what the hub, the USB tree and the battery
// monitor hold already and never send a hub command.
#include <memory>
#include <string_view>

#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmcommon/data/ErrorFlags.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

class USBNode;
namespace data {
class SlotConnectionState;
}

// The hub's names, host, firmware, settings, limit flags, limits, further boards and
// root hub chips. The caller holds the handle for the call.
void CreateHubEntry(json::ValueReference target, DeviceHandle hub);
// The port's location, state, readings, charge, flags and attached device, from a slot
// state the caller took from the same hub.
void CreatePortEntry(json::ValueReference target, const DeviceHandle& hub,
                     const std::shared_ptr<const data::SlotConnectionState>& slot, int port);
// The device's identity, speed, location and kind, with its volumes or its phone's
// identity and battery.
void CreateDeviceEntry(json::ValueReference target, USBNode& node);
// The port mode of "off", "on", "charge" or "detect" exactly; None for any other text.
data::SanitisedPortMode GetPortModeFromString(std::string_view text);
// The word of a mode; "unknown" for None.
const char* GetStringFromPortMode(data::SanitisedPortMode mode);
// Appends "over-voltage" and then "under-voltage" to flags.<rail> for the bits set.
void PushVoltageFlags(json::ValueReference target, const char* rail, common::data::VoltageFlags flags);

}  // namespace qdrm::api
