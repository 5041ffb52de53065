// The cloud record of a USB device, and the "connection" object that devices and hubs share.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "CloudRequests.h"
#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/cloud/CloudSchema.h"
#include "qdrmapi/data/bd.h"
#include "qdrmapi/device/Device.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

namespace {

// Every Gbit/s speed is named as a SuperSpeed one, whatever the node's own version.
constexpr USBVersion kDescriptionVersion{0x0300};

std::string SpeedText(const USBSpeed& speed) {
    std::string text;
    speed.ToString(text, false);
    return text;
}

std::string SpeedDescription(const USBSpeed& speed) {
    std::string text;
    speed.Description(text, kDescriptionVersion);
    return text;
}

// C, raised to its parent until it is no deeper than R, equals R.
bool IsAncestorLocation(LocationID ancestor, LocationID location) {
    // Example: with an ancestor at depth 1 and a location at depth 3, the location is raised twice
    // and then compared. A location above the ancestor is not raised and so does not match. Equal
    // locations do match, which is why the caller rules that case out itself.
    const int depth = GetLocationIDDepth(ancestor);
    while (location != InvalidLocationID && GetLocationIDDepth(location) > depth) location = GetParentLocationID(location);
    return location == ancestor;
}

// Describes the host's link when it may be Thunderbolt. The speed is read from a Thunderbolt
// controller found at one of the hub's root locations, and only if the hub's control location lies
// below one of its roots; otherwise fixed values are written.
void WriteThunderboltConnection(json::ValueReference connection, const Device& hub) {
    std::vector<LocationID> roots;
    {
        const auto board = hub.GetData_bd();
        board->GetRootLocationIDList(roots);
    }
    const LocationID control = hub.GetControlLocationID();
    bool behindRoot = false;
    std::shared_ptr<USBNode> thunderbolt;
    const USBTree* tree = USBTree::Instance();
    for (const LocationID root : roots) {
        if (root == InvalidLocationID) continue;
        if (control != InvalidLocationID && root != control && IsAncestorLocation(root, control)) behindRoot = true;
        if (!tree) continue;
        // The type of the node found is checked again before it is used. If several roots match,
        // the last one wins.
        if (auto found = tree->FindNodeByLocationID(root, HostControllerType::Thunderbolt);
            found && found->m_hostControllerType == HostControllerType::Thunderbolt)
            thunderbolt = std::move(found);
    }
    connection["type"] = "thunderbolt";
    json::ValueReference current = connection["speed"]["current"];
    if (thunderbolt && behindRoot) {
        current["value"] = SpeedText(thunderbolt->m_speed);
        const unsigned version = thunderbolt->m_usbVersion.m_version;
        // The version is read as binary-coded decimal and its minor part ignored: 0x0300 gives 0 *
        // 10 + 3 = 3, and 0x1200 gives 12. Below 2 no description is written, and anything above 3
        // is named Thunderbolt 4.
        const unsigned major = (version >> 12) * 10 + ((version >> 8) & 0xF);
        if (major >= 2) current["description"] = major == 2 ? "Thunderbolt 2" : major == 3 ? "Thunderbolt 3" : "Thunderbolt 4";
    } else {
        current["value"] = "5Gbps";
        current["description"] = "Thunderbolt 3";
    }
}

void WriteUSBConnection(json::ValueReference connection, const USBNode& node) {
    connection["type"] = "usb";
    json::ValueReference speed = connection["speed"];
    speed["current"]["value"] = SpeedText(node.m_speed);
    speed["current"]["description"] = SpeedDescription(node.m_speed);
    // The supported speed is written only when it is higher than the current one, as for a 10
    // Gbit/s device running at 480 Mbit/s. Its absence means that no faster speed is known.
    if (node.m_capabilitySpeed.GetBitsPerSecond() > node.m_speed.GetBitsPerSecond()) {
        speed["supported"]["value"] = SpeedText(node.m_capabilitySpeed);
        speed["supported"]["description"] = SpeedDescription(node.m_capabilitySpeed);
    }
}

std::string JoinedName(const USBNode& node) { return node.m_manufacturer + " " + node.m_description; }

void WritePhone(json::ValueReference record, const USBNode& node, USBDeviceType type) {
    const auto records = IBatteryRecords::Current();
    const auto phone = records ? records->GetBatteryData(node.m_serialNumber, true) : nullptr;
    // One copy of what the monitor published: the record never mixes two readings.
    const BatteryValues values = phone ? phone->Values() : BatteryValues{};
    // Covers three cases at once: no battery records, no data for this serial number, and data
    // without an identity yet. The record then gets just the USB name. Past this point `phone`
    // cannot be null, which the call to IsPairingSupported relies on.
    if (values.m_phoneIdentity.empty()) {
        record["name"] = JoinedName(node);
        return;
    }
    record["name"] = values.m_phoneIdentity;
    record["os"]["type"] = type == USBDeviceType::Android ? "Android" : "iOS";
    // Empty texts and zero numbers are left out here and below, so the record does not present a
    // value that was not read as a real one.
    if (!values.m_phoneSoftwareVersion.empty()) record["os"]["version"] = values.m_phoneSoftwareVersion;
    if (!values.m_macAddress.empty()) record["network"]["mac"] = values.m_macAddress;
    record["trust"]["supported"] = phone->IsPairingSupported();
    record["trust"]["status"] = GetTrustLevelString(values.m_trustLevel);
    record["model"]["code"] = values.m_phoneProductType;
    record["model"]["description"] = values.m_phoneModel;
    record["model"]["color"] = values.m_phoneColour;
    json::ValueReference identifiers = record["identifiers"];
    if (!values.m_phoneSerialNumber.empty()) identifiers["serialNumber"] = values.m_phoneSerialNumber;
    if (!values.m_imei.empty()) identifiers["imei"] = values.m_imei;
    if (values.m_phoneECID != 0) {
        char ecid[24];
        // Padded to 16 hex digits, so 0x1a2b becomes 0x0000000000001a2b. The text needs 18
        // characters and a terminator, which fits the 24 bytes.
        std::snprintf(ecid, sizeof ecid, "0x%016llx", static_cast<unsigned long long>(values.m_phoneECID));
        identifiers["ecid"] = std::string_view(ecid);
    }
    // Zero counts as unknown, so a level of 0 is not sent either.
    if (values.m_currentLevel != 0) record["battery"]["level"] = values.m_currentLevel;
    if (values.m_healthPercent != 0) record["battery"]["health"] = values.m_healthPercent;
    record["battery"]["status"] = GetBatteryChargingStatusString(values.m_chargingStatus);
    if (values.m_capacity > 0) record["battery"]["capacity"]["current"] = values.m_capacity;
    if (values.m_capacityNew > 0) record["battery"]["capacity"]["original"] = values.m_capacityNew;
    if (!values.m_lastError.empty()) record["battery"]["error"] = values.m_lastError;
}

}  // namespace

// Devices pass no hub and so get the plain USB form. The Thunderbolt form needs both a hub and an
// XHCI host controller node, as in the "host" object below.
void CloudSchemaPopulateConnectionTypeFromUSBNode(json::ValueReference target, const USBNode& node, const Device* hub) {
    json::ValueReference connection = target["connection"];
    connection["status"] = node.IsConnected() ? "connected" : "disconnected";
    // Changes with every call, so two records of an unchanged device differ in their text. The
    // decision to post rests on the node's own hash, not on this record.
    connection["updated"] = cloudsync::NowMilliseconds();
    connection["speed"];
    if (hub && node.m_hostControllerType == HostControllerType::XHCI)
        WriteThunderboltConnection(connection, *hub);
    else
        WriteUSBConnection(connection, node);
    std::string version;
    node.m_usbVersion.ToString(version, true);
    connection["version"] = version;
}

// Adds the "host" object for the controller the hub hangs from. If the hub, its root location, the
// tree or the root node is missing, the object is not written at all.
void CloudSchemaPopulateHostFromLocalDevice(json::ValueReference object, const Device* hub) {
    if (!hub) return;
    const LocationID root = hub->GetRootLocationID();
    const auto tree = IUSBTreeLookup::Current();
    if (root == InvalidLocationID || !tree) return;
    std::shared_ptr<USBNode> node = tree->FindNodeByLocationID(root);
    if (!node) return;
    // The USB 3 companion of the root is described in its place when it can be found; otherwise
    // the root itself is used.
    if (node->m_usb3CompanionLocationID != InvalidLocationID)
        if (auto companion = tree->FindNodeByLocationID(node->m_usb3CompanionLocationID)) node = std::move(companion);
    CloudSchemaPopulateConnectionTypeFromUSBNode(object["host"], *node, hub);
}

// Builds the full record from the node's present state, so it has to be called when the record is
// about to be sent. The node must not be null. The id of an existing record is added by the
// caller.
void CloudNotificationService::CreateJsonForDevice(json::DocumentCreator& document, const std::shared_ptr<USBNode>& node) {
    document.GetDocument().SetObject();
    const json::ValueReference record(document);
    record["vendor"]["id"] = static_cast<unsigned>(node->m_vidPid.m_vendorID);
    record["vendor"]["name"] = node->m_manufacturer;
    record["product"]["id"] = static_cast<unsigned>(node->m_vidPid.m_productID);
    record["product"]["name"] = node->m_description;
    CloudSchemaPopulateConnectionTypeFromUSBNode(record, *node, nullptr);
    record["identifiers"]["usbSerialNumber"] = node->m_serialNumber;
    if (const std::string common = node->GetCommonId(); !common.empty()) record["identifiers"]["commonId"] = common;
    record["location"]["port"] = node->GetHubPortAssignment().m_hubPort;
    record["location"]["id"] = static_cast<std::uint32_t>(node->m_locationID);
    record["location"]["computerId"] = lib::GetMachineGUID();

    const USBDeviceType type = node->GetDeviceType();
    const bool mobile = type == USBDeviceType::Android || type == USBDeviceType::Apple;
    std::shared_ptr<const USBDriveMappingInfo> drive;
    // Phones are not asked for a drive, so one that also shows volumes is still "mobile". Any
    // other device counts as storage only if at least one volume is known: a drive without volumes
    // becomes "other".
    if (!mobile) drive = node->GetFlashDriveVolume();
    const bool storage = drive && !drive->m_volumes.empty();
    record["type"] = mobile ? "mobile" : storage ? "storage" : "other";
    if (mobile) {
        WritePhone(record, *node, type);
    } else if (storage) {
        record["name"] = JoinedName(*node);
        // Fetched a second time, so the result is checked for null again before its volumes are
        // read.
        drive = node->GetFlashDriveVolume();
        json::ValueReference volumes = record["storage"];
        if (drive)
            for (const auto& [partition, volume] : drive->m_volumes) {
                json::ValueReference element = volumes.push_back();
                element["name"] = volume.m_name;
                element["path"] = volume.m_path;
                element["format"] = volume.m_format;
                element["free"] = volume.m_free;
                element["max"] = volume.m_size;
            }
    } else {
        record["identifiers"]["vid"] = static_cast<unsigned>(node->m_vidPid.m_vendorID);
        record["identifiers"]["pid"] = static_cast<unsigned>(node->m_vidPid.m_productID);
    }
}

}  // namespace qdrm::api
