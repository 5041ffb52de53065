// The JSON of one USB node and of its subtree, as the USB tree, find results, hub
// discovery and attach notifications show it.
#include <string>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/data/SlotConnectionState.h"
#include "JsonMembers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api {

namespace {

using detail::SetText;
using detail::USBVersionNumber;


// A speed of 0 or of a unit the speeds do not have counts as none.
bool IsNoSpeed(const USBSpeed& speed) { return speed.m_value == 0 || speed.m_unit > 3; }

// Fills the same two members for the speed in use and for the capability, so a client reads both
// objects the same way. The version only affects the description.
void WriteSpeed(json::ValueReference target, const USBSpeed& speed, USBVersion version) {
    std::string text;
    target["Speed"] = speed.ToString(text, false);
    target["Description"] = speed.Description(text, version);
}

// The capability is worth showing when the device could run faster than it does,
// unless its other half already runs at SuperSpeed.
bool ShowCapability(const USBNode& node, const IUSBTreeLookup* tree) {
    // Rates are compared in bits per second, so one rate held in two units, such as 5 Gb/s and
    // 5000 Mb/s, counts as equal and shows no capability.
    if (IsNoSpeed(node.m_capabilitySpeed) ||
        node.m_capabilitySpeed.GetBitsPerSecond() == node.m_speed.GetBitsPerSecond())
        return false;
    // With no companion, or no tree to look it up in, the difference in rate alone decides.
    if (node.m_usb3CompanionLocationID == InvalidLocationID || !tree) return true;
    const auto companion = tree->FindNodeByLocationID(node.m_usb3CompanionLocationID);
    // A companion that cannot be found does not hide the capability. One running at 480 Mb/s or
    // less leaves it shown, while one at 5 Gb/s hides it.
    return !companion || companion->m_speed.GetBitsPerSecond() <= USBDeviceSpeedHigh.GetBitsPerSecond();
}


}  // namespace

// Writes the facts that do not identify the device into an object the caller owns. Members with
// nothing to tell are left out rather than written as zero, so a client has to treat a missing
// member as unknown or none.
void JsonRpcApi::AddUSBNodeInformation(json::ValueReference target, const USBNode& node) {
    // Fetched once, so the power state and the companion are looked up in the same tree. It may be
    // null, and both uses below allow for that.
    const auto tree = IUSBTreeLookup::Current();
    target["LocationID"] = static_cast<std::uint32_t>(node.m_locationID);
    if (node.m_usb3CompanionLocationID != InvalidLocationID)
        target["USB3CompanionLocationID"] = static_cast<std::uint32_t>(node.m_usb3CompanionLocationID);
    SetText(target, "DevicePath", node.m_devicePath);
    target["USBVersion"] = USBVersionNumber(node.m_usbVersion);
    // Either cause is enough: a node that is properly connected still gets the errors object when
    // it carries a descriptor error list.
    if (node.m_connectionStatus != USBConnectionStatus::DeviceConnected || node.m_errors) PopulateUSBErrors(target, node);

    // Without a tree the state counts as unknown, which leaves the whole power object out.
    const USBPowerState power = tree ? tree->GetCurrentPowerState(node) : USBPowerState::Unknown;
    if (power != USBPowerState::Unknown) {
        json::ValueReference object = target["USBPower"];
        object["State"] = USBPowerStateToString(power);
        object["Description"] = USBPowerStateDescription(power);
    }
    if (!IsNoSpeed(node.m_speed)) {
        json::ValueReference speed = target["USBSpeed"];
        WriteSpeed(speed, node.m_speed, node.m_usbVersion);
        // The capability nests inside the speed object, so a node without a current speed shows no
        // capability either.
        if (ShowCapability(node, tree.get())) WriteSpeed(speed["Capability"], node.m_capabilitySpeed, node.m_usbVersion);
    }
    // With no endpoint open the entire object is dropped, including the memory limit and a hub's
    // totals.
    if (node.m_openEndpoints != 0) {
        json::ValueReference endpoints = target["Endpoints"];
        endpoints["Active"] = node.m_openEndpoints;
        // The maximum appears only when it adds something: 4 open of 6 shows both numbers, 4 open
        // of 4 shows just the active count.
        if (node.m_maxEndpoints != 0 && node.m_maxEndpoints != node.m_openEndpoints)
            endpoints["Maximum"] = node.m_maxEndpoints;
        if (const std::uint32_t memory = node.GetEndPointMemoryUsage(false); memory != 0) endpoints["Memory"] = memory;
        if (node.m_endpointMemoryLimit != 0) endpoints["MemoryLimit"] = node.m_endpointMemoryLimit;
        // The figures above are the node's own; a hub also gets the sums that take in what hangs
        // below it.
        if (node.m_isHub) {
            json::ValueReference total = endpoints["TotalInTree"];
            total["Endpoints"] = node.GetNumberOfOpenEndpoints(true, true);
            total["Memory"] = node.GetEndPointMemoryUsage(true);
        }
    }
}

void JsonRpcApi::PopulateUSBErrors(json::ValueReference target, const USBNode& node) {
    // Made before any entry, so a node whose findings all lack a text shows {}.
    json::ValueReference errors = target["USBErrors"];
    // Both calls append to the same array, so a connection error comes ahead of the descriptor
    // errors.
    PopulateUsbConnectionError(errors, node);
    PopulateUSBDescriptorErrors(errors, node);
}

// Adds one entry at most, and none for a connected node. The type text tells it apart from the
// descriptor entries that share the array.
void JsonRpcApi::PopulateUsbConnectionError(json::ValueReference array, const USBNode& node) {
    if (node.m_connectionStatus == USBConnectionStatus::DeviceConnected) return;
    json::ValueReference entry = array.push_back();
    entry["Type"] = "USB";
    entry["Code"] = static_cast<std::uint32_t>(node.m_connectionStatus);
    entry["Description"] = USBConnectionStatusToString(node.m_connectionStatus);
}

void JsonRpcApi::PopulateUSBDescriptorErrors(json::ValueReference array, const USBNode& node) {
    // Read once, so the null test and the loop work on the same list.
    const auto errors = node.m_errors;
    if (!errors) return;
    for (const USBErrorData& error : *errors) {
        // An error without a text is passed over before its entry is made, so no half-filled entry
        // reaches the client.
        if (!GetUSBErrorString(error.m_error)) continue;
        json::ValueReference entry = array.push_back();
        entry["Type"] = "Descriptors";
        entry["Code"] = static_cast<std::uint32_t>(error.m_error);
        entry["Description"] = FormatUSBError(error);
    }
}

// Writes a node and, through recursion, what hangs under it. The identity flag covers the names,
// ids and general USB facts of this node alone; the battery flag is handed down unchanged. A null
// node writes nothing, but a slot the caller has already pushed for it stays in the list.
void JsonRpcApi::AddPortInfoChildNodesHelper(json::ValueReference target, const std::shared_ptr<USBNode>& node,
                                             bool children, bool battery, bool identity) {
    if (!node) return;
    if (identity) {
        SetText(target, "commonId", node->GetCommonId());
        target["VID"] = static_cast<std::uint32_t>(node->m_vidPid.m_vendorID);
        target["PID"] = static_cast<std::uint32_t>(node->m_vidPid.m_productID);
        SetText(target, "Manufacturer", node->m_manufacturer);
        SetText(target, "Description", node->m_description);
        SetText(target, "SerialNumber", node->m_serialNumber);
        SetText(target, "VirtualSerialPort", node->GetVirtualSerialPort());
        if (const USBDeviceType type = node->GetDeviceType(); type != USBDeviceType::Unknown)
            target["DeviceType"] = GetUSBDeviceTypeString(type);
        AddUSBNodeInformation(target, *node);
    }
    // Independent of the identity flag, so a controller's endpoint totals also appear when the
    // caller has written the node's other facts itself.
    if (node->m_hostControllerType != HostControllerType::Unknown &&
        node->m_hostControllerType != HostControllerType::Thunderbolt)
        AddHostControllerEndpointInformation(target["HostController"], node);
    if (battery) {
        AddFlashDriveInfo(target, node->GetFlashDriveVolume());
        if (const auto record = IBatteryRecords::Find(node->m_serialNumber)) {
            // Naming the member creates it before the call can report that it has nothing to show,
            // so it is taken out again on false. The extra values go beside it, on the node, and
            // are added in either case.
            if (!AddBatteryInfo(target["Battery"], node->m_serialNumber)) target->RemoveMember("Battery");
            AddBatteryExtra(target, record->Values());
        }
    }
    if (children) {
        const auto tree = IUSBTreeLookup::Current();
        // A missing tree gives an empty list, the same as a node without children, and then no
        // children member is made.
        const auto entries = tree ? tree->GetUSBNodeChildEntries(node) : std::vector<std::shared_ptr<USBNode>>{};
        if (!entries.empty()) {
            json::ValueReference list = target["children"];
            // Children are written with their identity even when this node was not, since nobody
            // else writes it for them.
            for (const auto& child : entries) AddPortInfoChildNodesHelper(list.push_back(), child, true, battery, true);
        }
    }
}

// Returns false and leaves the target untouched when the slot has no USB node.
bool JsonRpcApi::AddUSBTreeDumpFromNode(json::ValueReference target, const data::SlotConnectionState& slot,
                                        bool battery) {
    const std::shared_ptr<USBNode> node = slot.GetUSBNode();
    if (!node) return false;
    AddUSBNodeInformation(target, *node);
    // Identity is off because the line above has already written the general facts; turning it on
    // would write them a second time and add the names and ids.
    AddPortInfoChildNodesHelper(target, node, true, battery, false);
    return true;
}

void JsonRpcApi::AddHostControllerEndpointInformation(json::ValueReference target,
                                                      const std::shared_ptr<USBNode>& node) {
    const auto tree = IUSBTreeLookup::Current();
    target["Type"] = HostControllerTypeToString(node->m_hostControllerType);
    const std::uint32_t total = node->GetNumberOfOpenEndpoints(true, true);
    target["EndpointTotal"] = total;
    // Peaks are shown only above the current figure: a peak of 40 with 32 open appears, a peak of
    // 32 does not.
    if (node->m_peakOpenEndpoints > total) target["EndpointPeakTotal"] = node->m_peakOpenEndpoints;
    // Without a tree the usage reads 0, so a recorded peak above 0 is then shown beside it.
    const std::uint32_t memory = tree ? tree->GetUSBMemoryUsage(node) : 0;
    target["EndpointMemoryUsed"] = memory;
    if (node->m_peakEndpointMemory > memory) target["EndpointPeakMemoryUsed"] = node->m_peakEndpointMemory;
}

// Adds nothing for a null drive, so callers can pass the result of a lookup without testing it.
void AddFlashDriveInfo(json::ValueReference target, const std::shared_ptr<const USBDriveMappingInfo>& drive) {
    if (!drive) return;
    json::ValueReference object = target["FlashDrive"];
    object["Path"] = drive->m_path;
    object["Capacity"] = drive->m_size;
    object["Available"] = drive->m_free;
    // A drive without volumes keeps its path and sizes and has no volumes member, rather than an
    // empty list.
    if (drive->m_volumes.empty()) return;
    json::ValueReference volumes = object["Volumes"];
    for (const auto& [index, volume] : drive->m_volumes) {
        json::ValueReference entry = volumes.push_back();
        // An unmounted volume's path names its device node; clients are told it has no mount.
        entry["Path"] = volume.m_name == "Not Mounted" ? volume.m_name : volume.m_path;
        entry["Capacity"] = volume.m_size;
        entry["Available"] = volume.m_free;
        entry["Label"] = volume.m_name;
        // The key of the volume map, which need not match the entry's position in the list.
        entry["Index"] = static_cast<std::int32_t>(index);
        entry["FileSystem"] = volume.m_format;
    }
}

}  // namespace qdrm::api
