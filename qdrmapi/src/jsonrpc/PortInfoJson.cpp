// The JSON entry of one hub port: its state, and the USB device found at its location.
#include <iterator>
#include <string>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/data/SlotConnectionState.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/device/LocalDevice.h"
#include "JsonMembers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api {

namespace {

using detail::SetText;
using detail::USBVersionNumber;

using data::SanitisedPortMode;

// Fills one JSON object with the state of a hub port, first from the hub's own record (mode,
// current, charging times, errors), then from the USB tree. qdrm_connect_get_PortInfo drives the
// work and stops halfway for a hub without sync. For the others it settles the port's location,
// and AddAttachedDevice describes the device found there. Many members are left out when their
// value is zero or unknown, so a missing member means "not given"; a mode without a name here
// gives no Mode.
const char* ModeText(SanitisedPortMode mode) {
    switch (mode) {
        case SanitisedPortMode::Off: return "off";
        case SanitisedPortMode::On: return "on";
        case SanitisedPortMode::Charge: return "charge";
        case SanitisedPortMode::Biased: return "biased";
        default: return nullptr;
    }
}

// Bits 0 to 6 of a port's error breakdown; bit 7 has no name.
constexpr const char* kPortErrorNames[] = {"err",       "min_keep_out", "over_temp",   "discharge",
                                           "over_volt", "back_volt",    "over_current"};



// The upstream port of a local hub lies on the hub its root chip is plugged into.
LocationID UpstreamLocation(const DeviceHandle& hub) {
    // The cast gives null for an empty handle and for a hub that is not a LocalDevice; neither has
    // an upstream location.
    const auto* local = dynamic_cast<const LocalDevice*>(hub.get());
    if (!local) return InvalidLocationID;
    return GetParentLocationID(local->GetRootLocationID());
}

void AddAttachedDevice(json::ValueReference target, const std::shared_ptr<USBNode>& device, const std::string& flags,
                       bool upstream) {
    const USBNode& node = *device;
    std::string attached = flags;
    // The tree holds a device here, so a D from the hub's record becomes A: "D S" is answered as
    // "A S". The Attached member still follows the hub's record.
    for (char& c : attached)
        if (c == 'D') c = 'A';
    target["Flags"] = attached;
    if (node.m_usbVersion.m_version != 0) target["USBVersion"] = USBVersionNumber(node.m_usbVersion);
    // One non-zero id is enough to write both.
    if (node.m_vidPid.m_vendorID != 0 || node.m_vidPid.m_productID != 0) {
        target["VID"] = static_cast<std::uint32_t>(node.m_vidPid.m_vendorID);
        target["PID"] = static_cast<std::uint32_t>(node.m_vidPid.m_productID);
    }
    SetText(target, "Manufacturer", node.m_manufacturer);
    SetText(target, "Description", node.m_description);
    if (upstream)
        target["SerialNumber"] = "Upstream Host Port";
    else
        SetText(target, "SerialNumber", node.m_serialNumber);
    if (const USBDeviceType type = node.GetDeviceType(); type != USBDeviceType::Unknown)
        target["DeviceType"] = GetUSBDeviceTypeString(type);
    AddFlashDriveInfo(target, device->GetFlashDriveVolume());
    if (const auto record = IBatteryRecords::Find(node.m_serialNumber)) {
        const BatteryValues values = record->Values();
        JsonRpcApi::AddBatteryExtra(target, values);
        if (values.m_phoneECID != 0) target["ECID"] = values.m_phoneECID;
        // Indexing creates the member before AddBatteryInfo runs, so it is taken out again when
        // there is nothing to put in it.
        if (!JsonRpcApi::AddBatteryInfo(target["Battery"], record)) target->RemoveMember("Battery");
    }
}

}  // namespace

void JsonRpcApi::qdrm_connect_get_PortInfo(json::ValueReference target, const DeviceHandle& hub,
                                           const data::SlotConnectionState& slot) {
    target["Port"] = slot.m_port;
    if (const char* mode = ModeText(slot.m_sanitisedMode)) target["Mode"] = mode;
    target["Attached"] = slot.m_connection == 'A';
    target["Current_mA"] = slot.m_milliAmps;
    // The profile stands in for the voltage, and only in charge mode; in other modes without a
    // voltage neither is written.
    if (slot.m_voltagePresent)
        target["Voltage_10mV"] = slot.m_voltage10mv;
    else if (slot.m_sanitisedMode == SanitisedPortMode::Charge)
        target["ProfileID"] = slot.m_profileId;
    // Either time being non-zero writes all three members, so a finished charge can show 0 seconds
    // charging beside its charged time.
    if (slot.m_timeCharging != 0 || slot.m_timeCharged != 0) {
        target["TimeCharging_sec"] = slot.m_timeCharging;
        target["TimeCharged_sec"] = slot.m_timeCharged;
        target["Energy_Wh"] = static_cast<double>(slot.m_energyUsedWattHours);
    }
    if (slot.m_errorDetail != 0) {
        json::ValueReference flags = target["PortErrorFlags"];
        // Each set bit adds its name: 0x05 has bits 0 and 2 set and gives "err" and "over_temp".
        for (unsigned bit = 0; bit < std::size(kPortErrorNames); ++bit)
            if (slot.m_errorDetail & (1u << bit)) flags[kPortErrorNames[bit]] = true;
    }

    bool sync = false;
    // An empty handle counts as a hub without sync. The board's data is held for this statement
    // alone, not during the lookups below.
    if (hub) sync = hub->GetData_bd()->m_sync;
    if (!sync) {
        // A hub without sync has no USB path to its ports.
        target["Flags"] = slot.m_originalFlags;
        return;
    }
    LocationID location = slot.GetLocationID();
    bool upstream = false;
    // Port 0 is the upstream port; when its record has no location, the one derived from the hub's
    // root chip is used.
    if (location == InvalidLocationID && slot.m_port == 0) {
        location = UpstreamLocation(hub);
        upstream = true;
    }
    const auto tree = IUSBTreeLookup::Current();
    const auto node = location != InvalidLocationID && tree ? tree->FindNodeByLocationID(location) : nullptr;
    // Written even when the tree has no device there, so the port's place is known while it is
    // empty.
    if (location != InvalidLocationID) target["LocationID"] = static_cast<std::uint32_t>(location);
    if (node)
        AddAttachedDevice(target, node, slot.m_originalFlags, upstream);
    else
        target["Flags"] = slot.m_originalFlags;

    if (!AddUSBTreeDumpFromNode(target["USBTree"], slot, false)) target->RemoveMember("USBTree");
}

}  // namespace qdrm::api
