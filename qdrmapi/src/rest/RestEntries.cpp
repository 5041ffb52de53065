/*
 * Fills in the JSON entries that describe a hub, one of its ports and an attached USB device,
 * writing each member into a value the caller supplies. CreatePortEntry hands the port's USB node
 * to CreateDeviceEntry, so a port entry can hold a whole device entry, while CreateHubEntry stands
 * apart and covers the hub's identity, settings, flags, limits and boards. Many members are
 * written only when there is a value for them, so a client has to read a missing member as "not
 * known". Hub data is reached through short-lived accessors, and what is needed later is copied
 * out first.
 */
#include "qdrmapi/rest/RestEntries.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/cloud/CloudSchema.h"
#include "qdrmapi/data/SlotConnectionState.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBDeviceClass.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::api {

namespace {

using data::SanitisedPortMode;

// The composite hubs' names in place of a model.
constexpr const char* kCompositeName = "FenWelt";

// Bits 0 to 6 of a port's flag byte.
constexpr const char* kPortFlagNames[] = {"error",     "min-keep-out", "over-temperature", "discharge",
                                          "over-voltage", "back-voltage", "over-current"};

// The machine's id, read once: every entry names it, and a list of many hubs would read
// the file once per entry.
const std::string& ComputerId() {
    // Initialising a local static is thread-safe, so requests that arrive together still cause one
    // read. A GUID that changes while the process runs is not noticed.
    static const std::string id = lib::GetMachineGUID();
    return id;
}

// The "no location" value is no location to show.
void SetLocation(json::ValueReference target, LocationID location) {
    if (location != InvalidLocationID) target["id"] = static_cast<std::uint32_t>(location);
}

// The descriptor's serial number comes first and the one in the hub's identity data is the
// fallback. The result is still empty when neither has one.
std::string HubSerialNumber(const Device& hub) {
    std::string serial = hub.CopyDescriptor().GetSerialNumber();
    if (serial.empty()) serial = hub.GetData_id()->m_serialNumber;
    return serial;
}

// Appends one board to the list. A board without a serial number of its own is shown under the
// hub's, so the entry can still be tied to its hub.
void AddBoard(json::ValueReference list, const data::id& board, const std::string& hubSerial) {
    json::ValueReference element = list.push_back();
    element["serialNumber"] = board.m_serialNumber.empty() ? hubSerial : board.m_serialNumber;
    element["manufacturer"] = board.m_manufacturer;
    element["description"] = board.m_model;
    element["firmware"]["version"] = board.m_firmwareRevision;
    element["firmware"]["type"] = board.m_formFactor;
    element["bootloader"]["version"] = board.m_bootloaderRevision;
    element["group"] = board.m_group;
}

// The boards other than the main one that the hub's firmware needs.
void AddAdditionalHardware(json::ValueReference target, Device& hub, const std::string& mainCode,
                           const std::string& hubSerial) {
    const std::vector<std::string> codes = hub.GetFirmwareRequirements(false);
    data::DeviceData& blocks = hub.GetDeviceData();
    // The three accessors start unlocked so that scoped_lock can take them together with its
    // deadlock avoidance. Locking them one by one could deadlock against a thread that takes them
    // in another order.
    IDataAccessorInstance<data::id> main(blocks.m_id, std::defer_lock);
    IDataAccessorInstance<data::id> proxy(blocks.m_proxy_id, std::defer_lock);
    IDataAccessorInstance<data::id> display(blocks.m_display_id, std::defer_lock);
    std::scoped_lock lock(main, proxy, display);
    for (const std::string& code : codes) {
        // The main board's code is its form factor, which the hub entry already shows under
        // "firmware".
        if (code == mainCode) continue;
        // The display block is passed before the proxy block here, the reverse of their
        // declarations above. All three have the same type, so a swapped pair would compile
        // without complaint. The reference may point into a locked block and is used only while
        // the lock is held.
        const data::id& board = data::BoardIdentity(code, *main, *display, *proxy);
        // The list is first touched here, so a hub that needs no further boards gets no
        // "additionalHardware" member.
        AddBoard(target["additionalHardware"], board, hubSerial);
    }
}

// Looks up each of the hub's root locations in the current USB tree. Without a tree, or for a
// location the tree does not hold, nothing is written, so "roots" can be shorter than the hub's
// own list or missing.
void AddRoots(json::ValueReference target, const Device& hub) {
    std::vector<LocationID> roots;
    hub.GetData_bd()->GetRootLocationIDList(roots);
    const auto tree = IUSBTreeLookup::Current();
    if (!tree) return;
    for (const LocationID location : roots) {
        const std::shared_ptr<USBNode> node = tree->FindNodeByLocationID(location);
        if (!node) continue;
        json::ValueReference element = target["roots"].push_back();
        element["locationId"] = static_cast<std::uint32_t>(location);
        element["usb"]["version"] = node->m_usbVersion.AsNumber();
        FixedString<32> speed;
        element["usb"]["speed"] = node->m_speed.ToString(speed, false);
    }
}

void AddLimit(json::ValueReference list, const char* type, const char* unit, const data::limits::Range& range) {
    json::ValueReference element = list.push_back();
    element["type"] = type;
    element["unit"] = unit;
    element["min"] = RoundTwoDecimals(range.m_min);
    element["max"] = RoundTwoDecimals(range.m_max);
}

// Both texts are formatted through the same buffer, so the value has to be stored before the
// description is made.
void AddSpeed(json::ValueReference target, USBSpeed speed) {
    FixedString<32> text;
    target["value"] = speed.ToString(text, false);
    // Described as a USB 3 device would be, so the description names the speed alone.
    target["description"] = speed.Description(text, USBVersion{0x0300});
}

// Writes the phone's part of a device entry from one set of values, asking the record itself only
// for its type and pairing support. The caller makes sure that the phone identity is not empty,
// since it becomes the entry's name. Most empty texts and zero numbers are left out, but trust,
// model and charging status are written regardless.
void AddPhone(json::ValueReference target, const BatteryData& record, const BatteryValues& values) {
    target["name"] = values.m_phoneIdentity;
    const USBDeviceType type = record.GetType();
    // The type is the record's, not the USB node's, so "Other" remains possible although the
    // caller has already limited the node to Android and Apple.
    target["os"]["type"] = type == USBDeviceType::Android ? "Android" : type == USBDeviceType::Apple ? "iOS" : "Other";
    if (!values.m_phoneSoftwareVersion.empty()) target["os"]["version"] = values.m_phoneSoftwareVersion;
    if (!values.m_macAddress.empty()) target["network"]["mac"] = values.m_macAddress;
    target["trust"]["supported"] = record.IsPairingSupported();
    target["trust"]["status"] = GetTrustLevelString(values.m_trustLevel);
    json::ValueReference model = target["model"];
    model["code"] = values.m_phoneProductType;
    model["description"] = values.m_phoneModel;
    model["color"] = values.m_phoneColour;
    // The caller has already put the USB identifiers in this object, and the phone's own are added
    // beside them.
    json::ValueReference identifiers = target["identifiers"];
    if (!values.m_phoneSerialNumber.empty()) identifiers["serialNumber"] = values.m_phoneSerialNumber;
    if (!values.m_imei.empty()) identifiers["imei"] = values.m_imei;
    if (values.m_phoneECID != 0) {
        // The text needs 19 characters: "0x", 16 digits and the terminator. It is sent as text
        // because many JSON readers hold numbers as doubles, which are exact only up to 53 bits.
        // For example, 0x1A2B becomes "0x0000000000001a2b".
        char ecid[24];
        std::snprintf(ecid, sizeof ecid, "0x%016" PRIx64, values.m_phoneECID);
        identifiers["ecid"] = ecid;
    }
    json::ValueReference battery = target["battery"];
    // Zero counts as "no reading" for level and health, so neither is ever shown as 0.
    if (values.m_currentLevel != 0) battery["level"] = values.m_currentLevel;
    if (values.m_healthPercent != 0) battery["health"] = values.m_healthPercent;
    battery["status"] = GetBatteryChargingStatusString(values.m_chargingStatus);
    if (values.m_capacity > 0) battery["capacity"]["current"] = values.m_capacity;
    if (values.m_capacityNew > 0) battery["capacity"]["original"] = values.m_capacityNew;
    if (!values.m_lastError.empty()) battery["error"] = values.m_lastError;
}

// Lists the drive's volumes in the order of the map. The partition key is not part of the entry.
void AddVolumes(json::ValueReference target, const USBDriveMappingInfo& drive) {
    json::ValueReference list = target["storage"];
    list.GetValue().SetArray();
    for (const auto& [partition, volume] : drive.m_volumes) {
        json::ValueReference element = list.push_back();
        element["name"] = volume.m_name;
        element["path"] = volume.m_path;
        element["format"] = volume.m_format;
        element["free"] = volume.m_free;
        element["max"] = volume.m_size;
    }
}

}  // namespace

// The match is exact and case-sensitive, so "On" gives None. None is the sign of an unknown word,
// and GetPortModeFromQuery turns it into an error reply.
SanitisedPortMode GetPortModeFromString(std::string_view text) {
    if (text == "off") return SanitisedPortMode::Off;
    if (text == "on") return SanitisedPortMode::On;
    if (text == "charge") return SanitisedPortMode::Charge;
    if (text == "detect") return SanitisedPortMode::Biased;
    return SanitisedPortMode::None;
}

// The reverse of GetPortModeFromString for the four named modes. A new mode has to be added to
// both functions, or it will show as "unknown" and be refused as input.
const char* GetStringFromPortMode(SanitisedPortMode mode) {
    switch (mode) {
        case SanitisedPortMode::Off: return "off";
        case SanitisedPortMode::On: return "on";
        case SanitisedPortMode::Charge: return "charge";
        case SanitisedPortMode::Biased: return "detect";
        default: return "unknown";
    }
}

void PushVoltageFlags(json::ValueReference target, const char* rail, common::data::VoltageFlags flags) {
    // Returning before the list is touched keeps an empty array for this rail out of the entry.
    // With both bits set on rail "5v", flags.5v becomes ["over-voltage", "under-voltage"].
    if ((flags & (common::data::OverVoltage | common::data::UnderVoltage)) == 0) return;
    json::ValueReference list = target["flags"][rail];
    if (flags & common::data::OverVoltage) list.push_back("over-voltage");
    if (flags & common::data::UnderVoltage) list.push_back("under-voltage");
}

// Writes the whole hub entry. The serial number is worked out once at the start because the
// additional boards may need it as their fallback.
void CreateHubEntry(json::ValueReference target, DeviceHandle hub) {
    Device& device = *hub;
    const std::string serial = HubSerialNumber(device);
    target["serialNumber"] = serial;
    // Without a running cloud service the product id is simply left out. The model is copied
    // first, so the access to the identity data has ended before the service is called.
    if (const auto* cloud = CloudNotificationService::Instance()) {
        const std::string model = device.GetData_id()->m_model;
        cloud->WriteHubProductId(target, model);
    }
    if (device.GetHubType() == HubType::Dynamic) {
        target["product"]["name"] = kCompositeName;
        target["product"]["description"] = kCompositeName;
    } else {
        target["product"]["name"] = device.GetData_system()->m_name;
        target["product"]["description"] = device.GetData_id()->m_model;
    }
    // The USB link of the hub's root node opens "host", ahead of its location.
    CloudSchemaPopulateHostFromLocalDevice(target, &device);
    target["host"]["location"]["computerId"] = ComputerId();
    target["host"]["serialPort"] = device.CopyDescriptor().GetAddress();

    std::string mainCode;
    {
        // The block ends this access to the identity data, and the form factor is copied out for
        // later. AddAdditionalHardware locks the identity blocks itself, so an accessor still held
        // at that point could block it.
        const auto id = device.GetData_id();
        target["firmware"]["version"] = id->m_firmwareRevision;
        target["firmware"]["type"] = id->m_formFactor;
        mainCode = id->m_formFactor;
    }
    // The settings as the hub holds them now: none while they are not current (being read
    // again after a change).
    if (device.IsReadingCurrent(HeldReading::Settings)) {
        const auto settings = device.GetData_settings();
        // The values may be absent as well as empty, and in both cases the entry has no "settings"
        // member.
        if (settings->m_values && !settings->m_values->empty())
            for (const auto& [key, value] : *settings->m_values) target["settings"][key] = value;
    }

    // Flags come from the health readings: none from a hub that gives none, nor any the
    // hub did not give in this session.
    if (const data::health health = *device.GetData_health();
        device.IsReadingCurrent(HeldReading::Health) && health.IsValid()) {
        namespace field = data::health_field;
        // Replaces the bits with 0 when the hub did not report flags for that place, so that stale
        // or default bits are never shown. PushVoltageFlags then writes nothing for the rail.
        const auto flags = [&](unsigned place, std::int32_t bits) {
            return static_cast<common::data::VoltageFlags>(health.Gave(field::Of(place, field::Flags)) ? bits : 0);
        };
        PushVoltageFlags(target, "5v", flags(field::kFiveVolt, health.m_5vOne.m_flags));
        PushVoltageFlags(target, "5v2", flags(field::kFiveVoltTwo, health.m_5vTwo.m_flags));
        PushVoltageFlags(target, "input", flags(field::kInput, health.m_12v.m_flags));
        // Temperature has its own bits in the same flag type. PushVoltageFlags tests only the
        // voltage bits and would drop them, so they are handled here.
        const std::int32_t temperature = flags(field::kTemperature, health.m_temperature.m_flags);
        if (temperature & common::data::OverTemperature) target["flags"]["temperature"].push_back("over-temperature");
        if (temperature & common::data::UnderTemperature)
            target["flags"]["temperature"].push_back("under-temperature");
    }

    {
        // Unlike the flags, the limits are always present, as three entries in a fixed order. The
        // "usb" entry takes the 5v range and "input" the 12v range.
        const auto limits = device.GetData_limits();
        json::ValueReference list = target["limits"];
        list.GetValue().SetArray();
        AddLimit(list, "usb", "volts", limits->m_5v);
        AddLimit(list, "input", "volts", limits->m_12v);
        AddLimit(list, "temperature", "celsius", limits->m_temperature);
    }
    AddAdditionalHardware(target, device, mainCode, serial);
    AddRoots(target, device);
}

// Writes one port's entry. The hub and the slot must both be non-null, as they are used without a
// check. Sensors and charging details appear only for an attached port, while error flags and the
// device do not depend on that.
void CreatePortEntry(json::ValueReference target, const DeviceHandle& hub,
                     const std::shared_ptr<const data::SlotConnectionState>& slot, int port) {
    const data::SlotConnectionState& state = *slot;
    target["id"] = port;
    json::ValueReference location = target["location"];
    location["port"]["hub"]["serialNumber"] = HubSerialNumber(*hub);
    location["port"]["id"] = port;
    SetLocation(location, state.GetLocationID());
    location["computerId"] = ComputerId();

    const bool attached = state.m_connection == 'A';
    const SanitisedPortMode mode = state.m_sanitisedMode;
    target["state"]["attached"] = attached;
    // The comparison relies on the order of the enumerators: those from Off to Biased must be the
    // ones GetStringFromPortMode can name. For a mode outside that range the member is left out.
    if (mode >= SanitisedPortMode::Off && mode <= SanitisedPortMode::Biased)
        target["state"]["mode"] = GetStringFromPortMode(mode);

    if (attached) {
        json::ValueReference sensors = target["sensors"];
        json::ValueReference current = sensors.push_back();
        current["type"] = "milliamps";
        current["value"] = state.m_milliAmps;
        // A port without its own reading shows the hub's 5 V rail, when the hub reads it.
        std::optional<double> voltage;
        // The port's own reading is in units of 10 mV, so 512 becomes 5.12 volts.
        if (state.m_voltagePresent) {
            voltage = state.m_voltage10mv / 100.0;
        } else {
            // The hub's reading has to pass the same tests as its flags: current, valid, and
            // actually given for this value. If one fails, the port gets no "volts" sensor at all,
            // rather than a zero.
            const data::health health = *hub->GetData_health();
            if (hub->IsReadingCurrent(HeldReading::Health) && health.IsValid() &&
                health.Gave(data::health_field::Of(data::health_field::kFiveVolt, data::health_field::Now)))
                voltage = RoundTwoDecimals(health.m_5vOne.m_current);
        }
        if (voltage) {
            json::ValueReference volts = sensors.push_back();
            volts["type"] = "volts";
            volts["value"] = *voltage;
        }

        const char indicator = state.m_mode;
        // 'F' stands for charged and 'C' for charging. Both show how long charging took or has
        // taken so far, and only 'F' adds the time since it finished. Any other indicator leaves
        // out the power state.
        if (indicator == 'F' || indicator == 'C') {
            target["power"]["state"] = indicator == 'F' ? "charged" : "charging";
            json::ValueReference charge = target["power"]["charge"];
            charge["charging"]["seconds"] = state.m_timeCharging;
            if (indicator == 'F') charge["finished"]["seconds"] = state.m_timeCharged;
        }
        // This depends on the port's mode and not on the indicator, so a port in charge mode shows
        // its profile and energy even without a charging state. The members join the same "charge"
        // object as above. Energy is held in watt-hours, so 1.5 is shown as 1500 mWh.
        if (mode == SanitisedPortMode::Charge) {
            json::ValueReference charge = target["power"]["charge"];
            charge["profile"]["id"] = state.m_profileId;
            charge["energy"]["used"] = static_cast<double>(state.m_energyUsedWattHours) * 1000.0;
            charge["energy"]["unit"] = "mWh";
        }
    }
    // Each set bit adds the name at its index: 0x11 has bits 0 and 4 set and gives ["error",
    // "over-voltage"]. Bits above 6 have no name, so if only those are set the array stays empty.
    if (state.m_errorDetail != 0) {
        json::ValueReference flags = target["flags"];
        flags.GetValue().SetArray();
        for (unsigned bit = 0; bit < std::size(kPortFlagNames); ++bit)
            if (state.m_errorDetail & (1u << bit)) flags.push_back(kPortFlagNames[bit]);
    }
    if (const std::shared_ptr<USBNode> node = state.GetUSBNode()) CreateDeviceEntry(target["device"], *node);
}

// Writes the part common to every USB device first and then one of three endings: mobile, storage,
// or hub and other. The first two return early, and only they give the entry a top-level "name".
void CreateDeviceEntry(json::ValueReference target, USBNode& node) {
    target["vendor"]["id"] = static_cast<std::uint32_t>(node.m_vidPid.m_vendorID);
    target["vendor"]["name"] = node.m_manufacturer;
    target["product"]["id"] = static_cast<std::uint32_t>(node.m_vidPid.m_productID);
    target["product"]["name"] = node.m_description;

    json::ValueReference usb = target["usb"];
    AddSpeed(usb["speed"]["current"], node.m_speed);
    // The supported speed is shown only when the device could run faster than it does now, for
    // example a 5 Gbit/s device on a 480 Mbit/s link. Its presence therefore tells a client that
    // the link is below the device's best.
    if (node.m_capabilitySpeed.GetBitsPerSecond() > node.m_speed.GetBitsPerSecond())
        AddSpeed(usb["speed"]["supported"], node.m_capabilitySpeed);
    usb["version"] = node.m_usbVersion.AsNumber();
    const usb::USBDeviceClass deviceClass = node.GetDeviceClass();
    usb["deviceClass"]["id"] = deviceClass;
    usb["deviceClass"]["description"] = usb::GetDeviceClassString(deviceClass);

    json::ValueReference identifiers = target["identifiers"];
    if (!node.m_serialNumber.empty()) identifiers["usbSerialNumber"] = node.m_serialNumber;
    if (const std::string commonId = node.GetCommonId(); !commonId.empty()) identifiers["commonId"] = commonId;
    identifiers["vid"] = static_cast<std::uint32_t>(node.m_vidPid.m_vendorID);
    identifiers["pid"] = static_cast<std::uint32_t>(node.m_vidPid.m_productID);

    json::ValueReference location = target["location"];
    const USBNode::HubPortAssignment assignment = node.GetHubPortAssignment();
    // The port is named only when the hub's serial number is known too, because a port number
    // alone identifies nothing.
    if (assignment.m_onHubPort && !assignment.m_hubSerialNumber.empty()) {
        location["port"]["hub"]["serialNumber"] = assignment.m_hubSerialNumber;
        location["port"]["id"] = assignment.m_hubPort;
    }
    SetLocation(location, node.m_locationID);
    location["computerId"] = ComputerId();

    const std::string name = node.m_manufacturer + " " + node.m_description;
    const USBDeviceType type = node.GetDeviceType();
    if (type == USBDeviceType::Android || type == USBDeviceType::Apple) {
        target["type"] = "mobile";
        const auto records = IBatteryRecords::Current();
        const std::shared_ptr<BatteryData> record = records ? records->GetBatteryData(node.m_serialNumber, true) : nullptr;
        // The values are taken once, so the test below and AddPhone work on the same set. Without
        // a record they are defaults, and the test on the record keeps AddPhone from dereferencing
        // null.
        const BatteryValues values = record ? record->Values() : BatteryValues();
        // A phone with no record, or whose record has no identity, is still listed as "mobile",
        // but under its plain USB name.
        if (record && !values.m_phoneIdentity.empty())
            AddPhone(target, *record, values);
        else
            target["name"] = name;
        // Returning here keeps a phone that also offers a drive volume from being listed as
        // storage.
        return;
    }
    const std::shared_ptr<const USBDriveMappingInfo> drive = node.GetFlashDriveVolume();
    if (drive && !drive->m_volumes.empty()) {
        target["type"] = "storage";
        target["name"] = name;
        AddVolumes(target, *drive);
        return;
    }
    target["type"] = node.m_isHub ? "hub" : "other";
}

}  // namespace qdrm::api
