// The answers of qdrm_discover: every hub with its summary ("all"), or lists of names.
#include "LogSections.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Decodes a version with one decimal digit in every four bits, two digits before the point and two
// after. 0x0210 gives 2 and 10, hence 2.1, and 0x0201 gives 2.01.
double VersionNumber(std::uint16_t bcd) {
    const unsigned major = (bcd >> 12) * 10u + ((bcd >> 8) & 15u);
    const unsigned minor = ((bcd >> 4) & 15u) * 10u + (bcd & 15u);
    return major + minor / 100.0;
}

std::string FlagText(std::int32_t flags) {
    std::string text;
    GetVoltageFlagsString(text, flags);
    return text;
}

}  // namespace

// Writes the members that describe a hub whatever its connection. LocalName and LCDPanel appear
// just when there is something to say, so a reader has to take their absence as none.
void JsonRpcApi::AddHubBasicsToJson(json::ValueReference target, const Device* hub) {
    target["Status"] = Device::GetDeviceStatusString(hub->GetDeviceStatus());
    std::int32_t panel = -1;
    std::string localName;
    bool lcd = false;
    {
        // The fields are copied out, so that system is let go of before id is taken.
        const auto system = hub->GetData_system();
        panel = system->m_panelID;
        localName = system->m_localName;
        lcd = system->m_lcdSupported;
    }
    {
        const auto id = hub->GetData_id();
        target["Manufacturer"] = id->m_manufacturer;
        target["Firmware"] = id->m_firmwareRevision;
        target["Bootloader"] = id->m_bootloaderRevision;
        const std::string& own = hub->GetDescriptor().GetSerialNumber();
        // The serial number the hub was found under wins; the one from its own data fills in when
        // that is empty.
        target["SerialNumber"] = own.empty() ? id->m_serialNumber : own;
        target["Group"] = id->m_group;
        target["FormFactor"] = id->m_formFactor;
        target["PanelID"] = panel;
    }
    if (!localName.empty()) target["LocalName"] = localName;
    if (lcd) target["LCDPanel"] = true;
    target["Hardware"] = hub->GetHardware();
}

// Decides whether a hub may appear in an answer, and logs the first reason against it. The wait
// for data comes last, so a hub ruled out by an earlier test costs no waiting.
bool JsonRpcApi::IsHubDiscoverable(const DeviceHandle& hub) {
    const common::ConnectionDescriptor descriptor = hub->CopyDescriptor();
    const char* reason = nullptr;
    if (descriptor.GetType() == common::ConnectionDescriptor::Type::Dynamic &&
        StartsWith(descriptor.GetSerialNumber(), "Dynamic:"))
        reason = "it is dynamic";
    else if (hub->WasRemovedFromUSBTree())
        reason = "it is not on the USB tree";
    else if (hub->GetCurrentFirmwareUpdate())
        reason = "it is being flashed";
    else if (!hub->WaitForDataReady())
        reason = "not everything is parsed";
    if (!reason) return true;
    QDRM_LOG_DEBUG(kClientSection, "[%s] Not discovering %s because %s", m_connection.GetLoggingName(),
                   PrintableText(descriptor.GetSerialNumber()).c_str(), reason);
    return false;
}

// Fills entry with the full summary of one hub. For a hub that is not to be shown it sets entry to
// null and returns false, and the caller then removes the member.
bool JsonRpcApi::DiscoverAllDevicesHelper(json::ValueReference entry, const DeviceHandle& hub,
                                          const common::ConnectionDescriptor& descriptor) {
    QDRM_LOG_DEBUG(kClientSection, "[%s] DiscoverAllDevicesHelper(%s)", m_connection.GetLoggingName(),
                   descriptor.GetAddress().c_str());
    if (!IsHubDiscoverable(hub)) {
        entry.GetValue().SetNull();
        return false;
    }
    AddHubBasicsToJson(entry, hub.get());
    // A copy, so that the members below come from one and the same reading and bd is not held
    // during the lookups and the firmware part.
    const data::bd bd = *hub->GetData_bd();
    if (bd.m_ledPanelPresent) entry["LEDPanel"] = true;
    if (descriptor.GetType() == common::ConnectionDescriptor::Type::Serial && !descriptor.GetAddress().empty())
        entry["HostSerialPort"] = descriptor.GetAddress();

    const LocationID root = bd.GetRootLocationID();
    const USBTree* tree = USBTree::Instance();
    // Stays null without a tree or a valid root location. A rootNode therefore also proves that
    // tree is not null, which the companion lookup relies on.
    const auto rootNode = tree && root != InvalidLocationID ? tree->FindNodeByLocationID(root) : nullptr;
    std::shared_ptr<USBNode> companion;
    if (rootNode && rootNode->m_usb3CompanionLocationID != InvalidLocationID)
        companion = tree->FindNodeByLocationID(rootNode->m_usb3CompanionLocationID);
    const auto* local = dynamic_cast<const LocalDevice*>(hub.get());
    // The version a local hub gives for itself goes first. Otherwise it comes from the USB tree,
    // where the USB 3 companion is preferred to the root node. With neither, the member is left
    // out.
    if (local && local->GetUSBVersion() != 0)
        entry["USBVersion"] = VersionNumber(local->GetUSBVersion());
    else if (rootNode)
        entry["USBVersion"] = VersionNumber((companion ? companion : rootNode)->m_usbVersion.m_version);
    entry["LocationID"] = static_cast<std::uint32_t>(root);
    if (rootNode && rootNode->m_usb3CompanionLocationID != InvalidLocationID)
        entry["USB3CompanionLocationID"] = static_cast<std::uint32_t>(rootNode->m_usb3CompanionLocationID);
    entry["HostPortLocationID"] = static_cast<std::uint32_t>(bd.GetHostPortLocationID());
    std::vector<LocationID> roots;
    bd.GetRootLocationIDList(roots);
    json::ValueReference rootList = entry["RootLocationIDs"];
    for (const LocationID location : roots) rootList.push_back(static_cast<std::uint32_t>(location));
    entry["nrOfPorts"] = static_cast<std::uint64_t>(bd.m_portCount);
    entry["ExtPSU"] = bd.m_externalPSU;

    // A hub whose firmware gives no health readings says so; its members keep their types,
    // and nothing from a reading it never gave is shown.
    namespace field = data::health_field;
    // Taken before the health data and kept, as it also decides on HealthUnavailable after the
    // data itself has been replaced by defaults.
    const ReadingState healthReading = hub->GetReadingState(HeldReading::Health);
    data::health health = *hub->GetData_health();
    if (healthReading != ReadingState::Current || !health.IsValid()) health = data::health();
    // A reading the hub did not give in this session counts as none.
    const auto given = [&](unsigned place, std::uint32_t part) { return health.Gave(field::Of(place, part)); };
    // Without an up time reading this is 0 and not missing, so clients always find a number.
    entry["Uptime_sec"] = health.Gave(field::kUpTime) ? UptimeSeconds(health.m_upSince) : 0;
    entry["Rebooted"] = health.Gave(field::kRebootedFlag) && health.m_rebooted;
    if (healthReading == ReadingState::Refused) entry["HealthUnavailable"] = true;
    // Turns flags that were not given into 0, and the tests below leave out a member whose bits
    // are 0.
    const auto givenFlags = [&](unsigned place, std::int32_t bits) { return given(place, field::Flags) ? bits : 0; };
    if (const std::int32_t bits = givenFlags(field::kFiveVolt, health.m_5vOne.m_flags))
        entry["FiveVoltRail_flags"] = FlagText(bits);
    if (const std::int32_t bits = givenFlags(field::kFiveVoltTwo, health.m_5vTwo.m_flags))
        entry["FiveVoltRail2_flags"] = FlagText(bits);
    if (const std::int32_t bits = givenFlags(field::kInput, health.m_12v.m_flags))
        entry["InputRail_flags"] = FlagText(bits);
    // The member appears for any temperature flag, but its text is "OT" just for over temperature
    // and empty for others.
    if (const std::int32_t bits = givenFlags(field::kTemperature, health.m_temperature.m_flags))
        entry["Temperature_flags"] = (bits & common::data::OverTemperature) ? "OT" : "";
    // A rail counts as there when its present reading was given and lies above zero.
    const bool fiveVolt = given(field::kFiveVolt, field::Now) && health.m_5vOne.m_current > 0;
    const bool twelveVolt = given(field::kInput, field::Now) && health.m_12v.m_current > 0;
    if (bd.m_sync) entry["SyncSupported"] = true;
    if (fiveVolt) entry["FiveVolt"] = true;
    if (twelveVolt) entry["TwelveVolt"] = true;
    if (bd.m_temperatureMonitoring) entry["TemperatureMonitoring"] = true;
    if (bd.m_powerDeliveryVersion > 0)
        entry["PowerDeliveryVersion"] = static_cast<std::uint32_t>(bd.m_powerDeliveryVersion);
    // Repeats the five properties above as letters in a fixed order: a hub with sync, a live 5 V
    // rail and power delivery gives "SLP".
    std::string flags;
    if (bd.m_sync) flags += 'S';
    if (fiveVolt) flags += 'L';
    if (twelveVolt) flags += 'E';
    if (bd.m_temperatureMonitoring) flags += 'T';
    if (bd.m_powerDeliveryVersion > 0) flags += 'P';
    entry["HardwareFlags"] = flags;
    PopulateFirmwareUpdateInformation(hub, entry, m_connection.GetLoggingName());
    json::ValueReference devices = entry["Devices"];
    for (std::uint64_t port = 1; port <= bd.m_portCount; ++port) {
        // Ports without a slot or a USB node are passed over, so Devices names just the occupied
        // ones, by port number as text.
        const auto slot = hub->GetSlotState(port);
        if (const auto node = slot ? slot->GetUSBNode() : nullptr)
            AddPortInfoChildNodesHelper(devices[std::to_string(port)], node, false, true, true);
    }
    return true;
}

void JsonRpcApi::DiscoverAllDevices(json::ValueReference reply) {
    json::ValueReference result = reply["result"];
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    const CoreDiscovery::HandleMap hubs = discovery ? discovery->GetDiscoveredDevices() : CoreDiscovery::HandleMap();
    for (const auto& [descriptor, hub] : hubs) {
        // The member's name is the first of these that is not empty: the descriptor's serial
        // number, the one from the hub's data, the address.
        std::string key = descriptor.GetSerialNumber();
        if (key.empty()) key = hub->GetData_id()->m_serialNumber;
        if (key.empty()) key = descriptor.GetAddress();
        // Naming result[key] creates the member before the helper has judged the hub, so it has to
        // be removed again on false.
        if (!DiscoverAllDevicesHelper(result[key], hub, descriptor)) result->RemoveMember(key.c_str());
    }
    QDRM_LOG_DEBUG(kClientSection, "[%s] DiscoverAllDevices FINISHED", m_connection.GetLoggingName());
}

// Lists the serial numbers of the hubs that pass IsHubDiscoverable. The names are gathered first
// because the result is false, and not an empty list, when there are none.
void JsonRpcApi::DiscoverLocalDevices(json::ValueReference reply) {
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    const CoreDiscovery::HandleMap hubs = discovery ? discovery->GetDiscoveredDevices() : CoreDiscovery::HandleMap();
    std::vector<std::string> names;
    for (const auto& [descriptor, hub] : hubs)
        if (IsHubDiscoverable(hub)) names.push_back(descriptor.GetSerialNumber());
    if (names.empty()) {
        reply["result"] = false;
        return;
    }
    json::ValueReference result = reply["result"];
    for (const std::string& name : names) result.push_back(name);
}

namespace {

// Answers with a list of names, or with false if there are none, which includes the case without a
// CoreDiscovery. A device without a serial number is named by its address.
void ListNames(json::ValueReference reply, std::uint32_t kinds) {
    CoreDiscovery::DescriptorList descriptors;
    if (CoreDiscovery* discovery = CoreDiscovery::Instance()) discovery->GetAvailableDeviceList(descriptors, kinds);
    if (descriptors.empty()) {
        reply["result"] = false;
        return;
    }
    json::ValueReference result = reply["result"];
    for (const auto& descriptor : descriptors)
        result.push_back(descriptor.GetSerialNumber().empty() ? descriptor.GetAddress() : descriptor.GetSerialNumber());
}

}  // namespace

void JsonRpcApi::DiscoverRemoteDevices(json::ValueReference reply) { ListNames(reply, DiscoveryNetwork); }

void JsonRpcApi::DiscoverDockDevices(json::ValueReference reply) { ListNames(reply, DiscoveryComposite); }

}  // namespace qdrm::api
