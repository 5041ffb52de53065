#pragma once
// One port of a hub at one poll. Records are shared and never changed once the
// port map holds them, so a reader may keep and use one without any lock.
#include <cstdint>
#include <memory>
#include <string>

#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/usb/LocationID.h"
#include "qdrmapi/usb/USBPowerState.h"
#include "qdrmapi/usb/USBSpeed.h"

namespace qdrm::api {
class Device;
class IUSBTreeLookup;
class USBNode;
}  // namespace qdrm::api

namespace qdrm::api::data {

class SlotConnectionState {
public:
    // Asks the owning hub to set this port's mode; false without an owner. The
    // hub's error text arrives in `error`.
    bool SetMode(const std::shared_ptr<std::string>& error, SetPortMode mode) const;

    // The USB device attached to the port (USB 3 side first), or empty.
    std::shared_ptr<USBNode> GetUSBNode() const;
    // Speed of the attached device; {0, 0} without one.
    USBSpeed GetUSBSpeed() const;
    // Power state of the attached device; Unknown without one.
    USBPowerState GetUSBPowerState() const;
    // Location of the attached device, else the port's USB 2 location from the
    // board description; none without an owner.
    LocationID GetLocationID() const;

    // The port's number on its owner's board: a composite hub shows a member's record
    // under its own port number.
    std::int32_t GetOwnerPort() const noexcept { return m_ownerPort >= 0 ? m_ownerPort : m_port; }

    Device* m_owner = nullptr;  // the hub that reported the port
    std::int32_t m_port = -1;
    std::int32_t m_ownerPort = -1;  // -1: m_port
    std::int32_t m_milliAmps = 0;
    std::int32_t m_voltage10mv = 0;
    std::string m_originalFlags;  // the flag field exactly as the hub sent it
    char m_mode = 0;              // 'O', 'S', 'B', or a charge letter 'C', 'F', 'I', 'P'
    SetPortMode m_setPortMode = SetPortMode::None;
    char m_connection = 0;  // 'A' device attached, 'D' detached
    SanitisedPortMode m_sanitisedMode = SanitisedPortMode::None;
    char m_state = 0;  // 'R', 'T' or 'r'
    std::int32_t m_profileId = 0;
    std::int64_t m_timeCharging = 0;  // seconds
    std::int64_t m_timeCharged = 0;   // seconds since charging finished
    float m_energyUsedWattHours = 0;
    char m_quickChargeState = 0;  // '+', '-', 'Q' or 'q'
    bool m_voltagePresent = false;
    bool m_pdContract = false;
    bool m_hasError = false;  // the flags held 'e'
    // PortErrorFlags bits from the hub's error breakdown, when m_hasError is set.
    std::uint8_t m_errorDetail = 0;

private:
    // The attached node and the location it was found at.
    std::shared_ptr<USBNode> FindAttachedNode(const IUSBTreeLookup* tree, LocationID& location) const;
};

}  // namespace qdrm::api::data
