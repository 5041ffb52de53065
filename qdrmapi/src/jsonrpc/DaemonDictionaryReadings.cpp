// The get dictionary's keys of rails, temperature, hardware and single ports.
#include <cstdio>
#include <string>
#include <string_view>

#include "qdrmapi/data/health.h"
#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DeviceDefinition.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBPowerState.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/IgnoringCase.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

// Works on a copy and changes only the ASCII letters A to Z, so the result does not depend on the
// locale and other bytes stay as they are.
std::string Lower(std::string_view key) {
    std::string text(key);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The readings of one port, by the key's last part.
enum class SlotKey {
    // None means that the suffix is unknown. It matches no branch in Get_SlotData and ends there
    // as KeyNotFound.
    None, Mode, CurrentMilliAmps, Flags, ProfileID, TimeCharging, TimeCharged, Energy, VendorID, ProductID,
    Manufacturer, Description, SerialNumber, USBVersion, FlashDrive, LocationID, USBSpeed, USBPowerMode, Voltage,
    USBStrings
};

// Compares the whole suffix with the table in any letter case: "Current_mA" gives
// CurrentMilliAmps, while "current" alone gives None. A new key needs an entry here, a branch in
// Get_SlotData and, if it is read from the attached device, a case in NamesUSBNode.
SlotKey SlotKeyOf(std::string_view suffix) {
    static constexpr struct {
        std::string_view name;
        SlotKey kind;
    } kKinds[] = {{"mode", SlotKey::Mode},
                  {"current_ma", SlotKey::CurrentMilliAmps},
                  {"flags", SlotKey::Flags},
                  {"profileid", SlotKey::ProfileID},
                  {"timecharging_sec", SlotKey::TimeCharging},
                  {"timecharged_sec", SlotKey::TimeCharged},
                  {"energy_wh", SlotKey::Energy},
                  {"vid", SlotKey::VendorID},
                  {"pid", SlotKey::ProductID},
                  {"manufacturer", SlotKey::Manufacturer},
                  {"description", SlotKey::Description},
                  {"serialnumber", SlotKey::SerialNumber},
                  {"usbversion", SlotKey::USBVersion},
                  {"flashdrive", SlotKey::FlashDrive},
                  {"locationid", SlotKey::LocationID},
                  {"usbspeed", SlotKey::USBSpeed},
                  {"usbpowermode", SlotKey::USBPowerMode},
                  {"voltage_10mv", SlotKey::Voltage},
                  {"usbstrings", SlotKey::USBStrings}};
    for (const auto& [name, kind] : kKinds)
        if (EqualIgnoringCase(suffix, name)) return kind;
    return SlotKey::None;
}

// The readings taken from the device on the port rather than from the port's record.
bool NamesUSBNode(SlotKey kind) {
    // The answer decides two things in Get_SlotData: these kinds skip the check that the port
    // states are current, and only they look up the USB node. A kind that reads the node but is
    // missing here would find a null node and answer as if the port were empty.
    switch (kind) {
        case SlotKey::VendorID:
        case SlotKey::ProductID:
        case SlotKey::Manufacturer:
        case SlotKey::Description:
        case SlotKey::SerialNumber:
        case SlotKey::USBVersion:
        case SlotKey::FlashDrive:
        case SlotKey::USBSpeed:
        case SlotKey::USBStrings: return true;
        default: return false;
    }
}

// "Port.N.<suffix>" in any letter case: N (at most 9 digits) and the suffix.
bool SplitPortKey(std::string_view key, unsigned& port, std::string_view& suffix) {
    // On "Port.12.Flags" this yields port 12 and the suffix "Flags". The number is not checked
    // against the hub here; the caller does that. When the result is false, port may already have
    // been changed, so it must not be used.
    constexpr std::string_view prefix = "port.";
    if (key.size() <= prefix.size() || !EqualIgnoringCase(key.substr(0, prefix.size()), prefix)) return false;
    std::size_t at = prefix.size();
    port = 0;
    // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the sum cannot
    // overflow. With a tenth digit the loop stops on that digit instead of a dot, and the key is
    // refused below. Leading zeros are accepted: "port.007.mode" is port 7.
    while (at < key.size() && at - prefix.size() < 9 && key[at] >= '0' && key[at] <= '9')
        port = port * 10 + static_cast<unsigned>(key[at++] - '0');
    // Refuses a key with no digits ("port..mode"), one that ends after the number ("port.3") and
    // one where something other than a dot follows the digits ("port.3x").
    if (at == prefix.size() || at >= key.size() || key[at] != '.') return false;
    // The suffix is a view into the caller's key, not a copy, so it is valid only as long as the
    // text behind key.
    suffix = key.substr(at + 1);
    return !suffix.empty();
}

// The enum's numbers start at 1, hence the shift by one: 3 reads names[2], "USB Type-C". Numbers
// outside 1 to 6 give "None", so a new connector type needs both a name in its place in the array
// and a higher bound.
const char* PortTypeName(ConnectorType type) {
    static const char* const names[] = {"USB Type-A",    "USB 3 Type-A",  "USB Type-C",
                                        "Thunderbolt 2", "Thunderbolt 3", "Thunderbolt 4"};
    const auto number = static_cast<std::int32_t>(type);
    return number >= 1 && number <= 6 ? names[number - 1] : "None";
}

}  // namespace

// Tells whether the identity and system data can be used, waiting for them if the calling thread
// may do so. An "Absent" firmware revision counts as read, because otherwise a hub without
// firmware would hold the caller for the full wait.
bool DaemonDictionary::WaitForSystemData() const {
    // The condition fetches the data objects afresh on each call, so a repeated check sees what
    // has arrived in the meantime.
    const auto read = [this] {
        return m_device.GetData_id()->m_firmwareRevision == "Absent" || m_device.GetData_system()->IsValid();
    };
    // A network thread never waits on a hub: it answers held reads, of a hub already read.
    if (http::SocketConnection::IsNetworkThread()) return read();
    // The wait is tied to the device's state signal and limited to five seconds; the caller has to
    // handle a false result.
    return lib::TaskManager::WaitUntilCondition(m_device.StateSignal(), read, "system data", std::chrono::seconds(5));
}

// Answers one rail key. Limit keys are read straight from the limits data, while measured values
// go through HealthReading with the health field they need. Keys match in any letter case, because
// they are lowered first.
DictionaryResult DaemonDictionary::Get_GetVoltages(json::ValueReference value, std::string_view key) {
    if (!dynamic_cast<LocalDevice*>(&m_device)) return {JsonRpcApiErrorCodes::InvalidHandle};
    const std::string name = Lower(key);
    // Limit names also begin with a rail name, so they are taken out here, before the prefix
    // search. The branch returns in every case, so no limit key reaches the health readings.
    if (name.find("limit") != std::string::npos) {
        const auto limits = m_device.GetData_limits();
        // This comes before the name is compared, so while the limits are not valid even an
        // unknown limit key gets SystemNotReady rather than KeyNotFound.
        if (!limits->IsValid()) return {JsonRpcApiErrorCodes::SystemNotReady};
        // The limits hold one 5 V and one 12 V range. "twelvevoltrail" and "inputrail" are two
        // names for the same range, and "fivevoltrail2" has no limit keys, so it ends as
        // KeyNotFound.
        if (name == "fivevoltrail_limit_min_v")
            value = limits->m_5v.m_min;
        else if (name == "fivevoltrail_limit_max_v")
            value = limits->m_5v.m_max;
        else if (name == "twelvevoltrail_limit_min_v" || name == "inputrail_limit_min_v")
            value = limits->m_12v.m_min;
        else if (name == "twelvevoltrail_limit_max_v" || name == "inputrail_limit_max_v")
            value = limits->m_12v.m_max;
        else
            return {JsonRpcApiErrorCodes::KeyNotFound};
        return {};
    }
    namespace field = data::health_field;
    // Links a key's prefix to the health field to ask for and to the member that holds the values.
    // Both must name the same rail, or one rail would be requested and another one reported.
    const struct {
        const char* name;
        unsigned place;
        data::VoltageRail data::health::*rail;
    } rails[] = {{"fivevoltrail2", field::kFiveVoltTwo, &data::health::m_5vTwo},
                 {"fivevoltrail", field::kFiveVolt, &data::health::m_5vOne},
                 {"twelvevoltrail", field::kInput, &data::health::m_12v},
                 {"inputrail", field::kInput, &data::health::m_12v}};
    for (const auto& [railName, place, member] : rails) {
        const std::string prefix(railName);
        // More than one prefix can fit: "fivevoltrail2_v" also begins with "fivevoltrail". In that
        // row the suffix would be "2_v", which names no part, so the search goes on instead of
        // ending with an error.
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string suffix = name.substr(prefix.size());
        // The minimum and maximum suffixes have no leading underscore: "FiveVoltRailMin_V" is
        // lowered, loses "fivevoltrail" and leaves "min_v", which selects field::Min. 0 stands for
        // no match, so no field part may have that value.
        const std::uint32_t part = suffix == "_v"       ? field::Now
                                   : suffix == "min_v"  ? field::Min
                                   : suffix == "max_v"  ? field::Max
                                   : suffix == "_flags" ? field::Flags
                                                        : 0;
        if (part == 0) continue;
        // The writer captures value and part by reference, so it must not be kept beyond this
        // call. The member pointer gets its own copy through rail, since a lambda could not
        // capture a structured binding directly before C++20.
        return HealthReading(field::Of(place, part), [&, rail = member](const data::health& health) {
            const data::VoltageRail& values = health.*rail;
            if (part == field::Now)
                value = RoundTwoDecimals(values.m_current);
            else if (part == field::Min)
                value = RoundTwoDecimals(values.m_min);
            else if (part == field::Max)
                value = RoundTwoDecimals(values.m_max);
            else {
                // Flags are reported as text built by GetVoltageFlagsString, not as the number the
                // hub holds.
                std::string text;
                GetVoltageFlagsString(text, values.m_flags);
                value = text;
            }
        });
    }
    return {JsonRpcApiErrorCodes::KeyNotFound};
}

// Follows the same path as Get_GetVoltages: local hubs only, the limit from the limits data, and
// the rest through HealthReading.
DictionaryResult DaemonDictionary::Get_GetTemperatures(json::ValueReference value, std::string_view key) {
    if (!dynamic_cast<LocalDevice*>(&m_device)) return {JsonRpcApiErrorCodes::InvalidHandle};
    const std::string name = Lower(key);
    if (name == "temperature_limit_max_c") {
        const auto limits = m_device.GetData_limits();
        if (!limits->IsValid()) return {JsonRpcApiErrorCodes::SystemNotReady};
        value = limits->m_temperature.m_max;
        return {};
    }
    if (name.find("limit") != std::string::npos) return {JsonRpcApiErrorCodes::KeyNotFound};
    namespace field = data::health_field;
    // There is no key for a minimum temperature. As with the rails, 0 marks an unknown name and
    // must differ from the field parts.
    const std::uint32_t part = name == "temperature_c"       ? field::Now
                               : name == "temperaturemax_c"  ? field::Max
                               : name == "temperature_flags" ? field::Flags
                                                             : 0;
    if (part == 0) return {JsonRpcApiErrorCodes::KeyNotFound};
    // The flags key looks at the over-temperature bit alone: "OT" if it is set, an empty string
    // otherwise, whatever other bits are set.
    return HealthReading(field::Of(field::kTemperature, part), [&](const data::health& health) {
        if (part == field::Now)
            value = health.m_temperature.m_current;
        else if (part == field::Max)
            value = health.m_temperature.m_max;
        else
            value = (health.m_temperature.m_flags & common::data::OverTemperature) ? "OT" : "";
    });
}

// Builds its answer from the model's definition rather than from measurements. The system data has
// to be there first, because the model name selects the definition.
DictionaryResult DaemonDictionary::Get_HardwareInformation(json::ValueReference value, std::string_view) {
    if (!WaitForSystemData()) return {};
    std::string model;
    { model = m_device.GetData_id()->m_model; }
    // The definition is null for a model that is not known. The hub-wide fields are then left out,
    // but the port list below is still written.
    const std::unique_ptr<DeviceDefinition> definition = DeviceDefinition::GetDeviceFromModel(model);
    std::string text;
    if (definition) {
        if (!definition->GetName().empty()) value["ProductName"] = definition->GetName();
        if (!definition->GetWebPage().empty()) value["ProductWebPage"] = definition->GetWebPage();
        const auto temperature = definition->GetOperatingTemperatureRange();
        value["TemperatureRangeC"]["Min"] = temperature.first;
        value["TemperatureRangeC"]["Max"] = temperature.second;
        const auto humidity = definition->GetHumidityRange();
        value["HumidityRange"]["Min"] = static_cast<double>(humidity.first);
        value["HumidityRange"]["Max"] = static_cast<double>(humidity.second);
        const auto size = definition->GetDimensions();
        value["DimensionsMillimetres"]["Width"] = static_cast<std::uint32_t>(size[0]);
        value["DimensionsMillimetres"]["Length"] = static_cast<std::uint32_t>(size[1]);
        value["DimensionsMillimetres"]["Height"] = static_cast<std::uint32_t>(size[2]);
        value["HostPortType"] = PortTypeName(definition->GetHostPortType(0));
        value["HostPortBandwidth"] = definition->GetHubBandwidth().ToString(text, true);
        value["HubMaxPowerOutputWatts"] = static_cast<std::uint32_t>(definition->GetHubMaxPowerOutputWatts());
        // Version 0 means no Power Delivery. The "PowerDelivery" object is then missing
        // altogether, so a reader must test for it first.
        if (definition->GetPowerDeliveryVersion() != 0) {
            json::ValueReference pd = value["PowerDelivery"];
            pd["Version"] = static_cast<std::uint32_t>(definition->GetPowerDeliveryVersion());
            pd["SinglePortMaxOutputWatts"] =
                static_cast<std::uint32_t>(definition->GetPowerDeliverySinglePortOutputWatts());
            // Made an array before the loop, so that an empty list of options still appears as an
            // empty array. The wattages below are handled the same way.
            pd["VoltageOptions"].GetValue().SetArray();
            for (const std::int32_t volts : definition->GetPowerDeliveryVoltageOptions())
                pd["VoltageOptions"].push_back(static_cast<std::uint32_t>(volts));
            pd["WattageOptions"].GetValue().SetArray();
            for (const std::int32_t watts : definition->GetPowerDeliveryWattageOptions())
                pd["WattageOptions"].push_back(static_cast<std::uint32_t>(watts));
        }
    }
    json::ValueReference ports = value["Ports"];
    // Runs from 0 up to and including the port count, and numbers without a slot state are
    // skipped. With a count of 4 it tries 0, 1, 2, 3 and 4.
    for (std::uint64_t i = 0; i <= m_device.GetPortCount(); ++i) {
        if (!m_device.GetSlotState(i)) continue;
        json::ValueReference port = ports[std::to_string(i)];
        // Without a definition the port is still listed, with null as its value, so a reader can
        // see which ports exist.
        if (!definition) {
            port.GetValue().SetNull();
            continue;
        }
        const auto number = static_cast<std::int32_t>(i);
        json::ValueReference info = port["HardwareInformation"];
        info["Type"] = PortTypeName(definition->GetPortType(number));
        info["Bandwidth"] = definition->GetPortSpeed(number).ToString(text, true);
        // The output voltage and current are asked for without a port number, so the ports share
        // these values; only type and speed are looked up by port.
        const auto volts = definition->GetPortOutputVoltage();
        info["VoltageMin"] = RoundTwoDecimals(volts.first);
        info["VoltageMax"] = RoundTwoDecimals(volts.second);
        info["MilliampsMax"] = static_cast<std::uint32_t>(definition->GetPortOutputMilliAmps());
    }
    return {};
}

// Answers one "Port.N.suffix" key: it splits the key, checks the port, makes sure the source of
// the reading is usable and then writes the value.
DictionaryResult DaemonDictionary::Get_SlotData(json::ValueReference value, std::string_view key) {
    unsigned port = 0;
    std::string_view suffix;
    if (!SplitPortKey(key, port, suffix)) return {JsonRpcApiErrorCodes::KeyNotFound};
    // Ports are counted from 1 here, and port 0 is refused. On a hub with 4 ports, 1 to 4 pass.
    if (port == 0 || port > m_device.GetPortCount())
        return {JsonRpcApiErrorCodes::KeyNotFound, "Port number out of range"};
    const auto slot = m_device.GetSlotState(port);
    if (!slot) return {JsonRpcApiErrorCodes::SystemNotReady};
    // An unknown suffix becomes None and is not refused yet. It goes through the check for current
    // port states first, so it can return that error instead of KeyNotFound.
    const SlotKey kind = SlotKeyOf(suffix);
    // What the hub's "state" reply gave is answered only while current; the device on the
    // port and its place come from the USB tree.
    if (!NamesUSBNode(kind) && kind != SlotKey::LocationID)
        if (auto current = CurrentReading(m_device, HeldReading::PortStates); !current.IsOk()) return current;
    // Only the device's own keys search the USB tree for it.
    const std::shared_ptr<USBNode> node = NamesUSBNode(kind) ? slot->GetUSBNode() : nullptr;
    std::string text;
    if (kind == SlotKey::Mode) {
        char letter = slot->m_mode;
        if (letter == 'O' || letter == 'S' || letter == 'B')
            letter = static_cast<char>(letter - 'A' + 'a');
        else if (letter == 'C' || letter == 'F' || letter == 'I' || letter == 'P')
            letter = 'c';
        // The view has an explicit length because letter has no terminator after it. A zero mode
        // gives an empty string.
        value = std::string_view(&letter, letter ? 1 : 0);
    } else if (kind == SlotKey::CurrentMilliAmps) {
        value = slot->m_milliAmps;
    } else if (kind == SlotKey::Flags) {
        value = slot->m_originalFlags;
    } else if (kind == SlotKey::ProfileID) {
        value = slot->m_profileId;
    } else if (kind == SlotKey::TimeCharging) {
        value = slot->m_timeCharging;
    } else if (kind == SlotKey::TimeCharged) {
        value = slot->m_timeCharged;
    } else if (kind == SlotKey::Energy) {
        value = slot->m_energyUsedWattHours;
    } else if (kind == SlotKey::VendorID) {
        // With no device on the port the IDs read as 0 and the text keys below as empty strings;
        // neither case is an error.
        value = static_cast<std::uint32_t>(node ? node->m_vidPid.m_vendorID : 0);
    } else if (kind == SlotKey::ProductID) {
        value = static_cast<std::uint32_t>(node ? node->m_vidPid.m_productID : 0);
    } else if (kind == SlotKey::Manufacturer) {
        value = node ? node->m_manufacturer : std::string();
    } else if (kind == SlotKey::Description) {
        value = node ? node->m_description : std::string();
    } else if (kind == SlotKey::SerialNumber) {
        value = node ? node->m_serialNumber : std::string();
    } else if (kind == SlotKey::USBVersion) {
        value = node ? std::string(node->m_usbVersion.ToString(text, false)) : std::string();
    } else if (kind == SlotKey::FlashDrive) {
        const auto volume = node ? node->GetVolume() : nullptr;
        // The value's type depends on the outcome: an object with path and sizes when the node has
        // a volume, otherwise a plain false.
        if (volume) {
            value["Path"] = volume->m_path;
            value["Capacity"] = volume->m_size;
            value["Available"] = volume->m_free;
        } else {
            value = false;
        }
    } else if (kind == SlotKey::LocationID) {
        // Read from the slot itself, not from a node, so it needs neither an attached device nor
        // current port states.
        value = static_cast<std::uint32_t>(slot->GetLocationID());
    } else if (kind == SlotKey::USBSpeed) {
        // An empty port asks for the description of the unknown speed, with USB 3.0 (0x0300) as
        // the version. A null or empty description is written as JSON null.
        const char* speed = node ? slot->GetUSBSpeed().Description(text, node->m_usbVersion)
                                 : USBDeviceSpeedUnknown.Description(text, USBVersion{0x0300});
        if (speed && *speed)
            value = speed;
        else
            value.GetValue().SetNull();
    } else if (kind == SlotKey::USBPowerMode) {
        // The real power state is read only when the port's connection letter is 'A'. In other
        // cases a default state is translated, and a missing name becomes null.
        const char* mode =
            USBPowerStateToString(slot->m_connection == 'A' ? slot->GetUSBPowerState() : USBPowerState{});
        if (mode)
            value = mode;
        else
            value.GetValue().SetNull();
    } else if (kind == SlotKey::Voltage) {
        value = slot->m_voltage10mv;
    } else if (kind == SlotKey::USBStrings) {
        // Puts the three strings into one object, so a client needs a single request. An empty
        // port gives null, unlike the single keys, which give empty strings.
        if (node) {
            value["SerialNumber"] = node->m_serialNumber;
            value["Description"] = node->m_description;
            value["Manufacturer"] = node->m_manufacturer;
        } else {
            value.GetValue().SetNull();
        }
    } else {
        return {JsonRpcApiErrorCodes::KeyNotFound};
    }
    return {};
}

}  // namespace qdrm::api
