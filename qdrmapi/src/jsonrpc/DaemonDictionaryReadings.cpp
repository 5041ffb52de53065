// The get dictionary's keys of rails, temperature, hardware and single ports.
#include <cstdio>
#include <string>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DeviceDefinition.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBPowerState.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

std::string Lower(std::string_view key) {
    std::string text(key);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

const char* PortTypeName(ConnectorType type) {
    static const char* const names[] = {"USB Type-A",    "USB 3 Type-A",  "USB Type-C",
                                        "Thunderbolt 2", "Thunderbolt 3", "Thunderbolt 4"};
    const auto number = static_cast<std::int32_t>(type);
    return number >= 1 && number <= 6 ? names[number - 1] : "None";
}

}  // namespace

bool DaemonDictionary::WaitForSystemData() const {
    return lib::TaskManager::WaitUntilCondition(
        [this] {
            return m_device.GetData_id()->m_firmwareRevision == "Absent" || m_device.GetData_system()->IsValid();
        },
        "system data", std::chrono::seconds(5));
}

DictionaryResult DaemonDictionary::Get_GetVoltages(json::ValueReference value, std::string_view key) {
    if (!dynamic_cast<LocalDevice*>(&m_device)) return {JsonRpcApiErrorCodes::InvalidHandle};
    const std::string name = Lower(key);
    if (name.find("limit") != std::string::npos) {
        const auto limits = m_device.GetData_limits();
        if (!limits->IsValid()) return {JsonRpcApiErrorCodes::SystemNotReady};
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
    const auto health = m_device.GetData_health();
    if (!health->IsValid()) return {JsonRpcApiErrorCodes::SystemNotReady};
    const struct {
        const char* name;
        const data::VoltageRail& rail;
    } rails[] = {{"fivevoltrail2", health->m_5vTwo},
                 {"fivevoltrail", health->m_5vOne},
                 {"twelvevoltrail", health->m_12v},
                 {"inputrail", health->m_12v}};
    for (const auto& [railName, rail] : rails) {
        const std::string prefix(railName);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string suffix = name.substr(prefix.size());
        if (suffix == "_v")
            value = RoundTwoDecimals(rail.m_current);
        else if (suffix == "min_v")
            value = RoundTwoDecimals(rail.m_min);
        else if (suffix == "max_v")
            value = RoundTwoDecimals(rail.m_max);
        else if (suffix == "_flags") {
            std::string text;
            GetVoltageFlagsString(text, rail.m_flags);
            value = text;
        } else
            continue;
        return {};
    }
    return {JsonRpcApiErrorCodes::KeyNotFound};
}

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
    const auto health = m_device.GetData_health();
    if (!health->IsValid()) return {JsonRpcApiErrorCodes::SystemNotReady};
    if (name == "temperature_c")
        value = health->m_temperature.m_current;
    else if (name == "temperaturemax_c")
        value = health->m_temperature.m_max;
    else if (name == "temperature_flags")
        value = (health->m_temperature.m_flags & common::data::OverTemperature) ? "OT" : "";
    else
        return {JsonRpcApiErrorCodes::KeyNotFound};
    return {};
}

DictionaryResult DaemonDictionary::Get_HardwareInformation(json::ValueReference value, std::string_view) {
    if (!WaitForSystemData()) return {};
    std::string model;
    { model = m_device.GetData_id()->m_model; }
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
        if (definition->GetPowerDeliveryVersion() != 0) {
            json::ValueReference pd = value["PowerDelivery"];
            pd["Version"] = static_cast<std::uint32_t>(definition->GetPowerDeliveryVersion());
            pd["SinglePortMaxOutputWatts"] =
                static_cast<std::uint32_t>(definition->GetPowerDeliverySinglePortOutputWatts());
            pd["VoltageOptions"].GetValue().SetArray();
            for (const std::int32_t volts : definition->GetPowerDeliveryVoltageOptions())
                pd["VoltageOptions"].push_back(static_cast<std::uint32_t>(volts));
            pd["WattageOptions"].GetValue().SetArray();
            for (const std::int32_t watts : definition->GetPowerDeliveryWattageOptions())
                pd["WattageOptions"].push_back(static_cast<std::uint32_t>(watts));
        }
    }
    json::ValueReference ports = value["Ports"];
    for (std::uint64_t i = 0; i <= m_device.GetPortCount(); ++i) {
        if (!m_device.GetSlotState(i)) continue;
        json::ValueReference port = ports[std::to_string(i)];
        if (!definition) {
            port.GetValue().SetNull();
            continue;
        }
        const auto number = static_cast<std::int32_t>(i);
        json::ValueReference info = port["HardwareInformation"];
        info["Type"] = PortTypeName(definition->GetPortType(number));
        info["Bandwidth"] = definition->GetPortSpeed(number).ToString(text, true);
        const auto volts = definition->GetPortOutputVoltage();
        info["VoltageMin"] = RoundTwoDecimals(volts.first);
        info["VoltageMax"] = RoundTwoDecimals(volts.second);
        info["MilliampsMax"] = static_cast<std::uint32_t>(definition->GetPortOutputMilliAmps());
    }
    return {};
}

DictionaryResult DaemonDictionary::Get_SlotData(json::ValueReference value, std::string_view key) {
    const std::string name = Lower(key);
    unsigned port = 0;
    char suffixText[64] = {};
    if (std::sscanf(name.c_str(), "port.%u.%63s", &port, suffixText) < 2) return {JsonRpcApiErrorCodes::KeyNotFound};
    if (port == 0 || port > m_device.GetPortCount())
        return {JsonRpcApiErrorCodes::KeyNotFound, "Port number out of range"};
    const auto slot = m_device.GetSlotState(port);
    if (!slot) return {JsonRpcApiErrorCodes::SystemNotReady};
    const std::string suffix(suffixText);
    const std::shared_ptr<USBNode> node = slot->GetUSBNode();
    std::string text;
    if (suffix == "mode") {
        char letter = slot->m_mode;
        if (letter == 'O' || letter == 'S' || letter == 'B')
            letter = static_cast<char>(letter - 'A' + 'a');
        else if (letter == 'C' || letter == 'F' || letter == 'I' || letter == 'P')
            letter = 'c';
        value = std::string_view(&letter, letter ? 1 : 0);
    } else if (suffix == "current_ma") {
        value = slot->m_milliAmps;
    } else if (suffix == "flags") {
        value = slot->m_originalFlags;
    } else if (suffix == "profileid") {
        value = slot->m_profileId;
    } else if (suffix == "timecharging_sec") {
        value = slot->m_timeCharging;
    } else if (suffix == "timecharged_sec") {
        value = slot->m_timeCharged;
    } else if (suffix == "energy_wh") {
        value = slot->m_energyUsedWattHours;
    } else if (suffix == "vid") {
        value = static_cast<std::uint32_t>(node ? node->m_vidPid.m_vendorID : 0);
    } else if (suffix == "pid") {
        value = static_cast<std::uint32_t>(node ? node->m_vidPid.m_productID : 0);
    } else if (suffix == "manufacturer") {
        value = node ? node->m_manufacturer : std::string();
    } else if (suffix == "description") {
        value = node ? node->m_description : std::string();
    } else if (suffix == "serialnumber") {
        value = node ? node->m_serialNumber : std::string();
    } else if (suffix == "usbversion") {
        value = node ? std::string(node->m_usbVersion.ToString(text, false)) : std::string();
    } else if (suffix == "flashdrive") {
        const auto volume = node ? node->GetVolume() : nullptr;
        if (volume) {
            value["Path"] = volume->m_path;
            value["Capacity"] = volume->m_size;
            value["Available"] = volume->m_free;
        } else {
            value = false;
        }
    } else if (suffix == "locationid") {
        value = static_cast<std::uint32_t>(slot->GetLocationID());
    } else if (suffix == "usbspeed") {
        const char* speed = node ? slot->GetUSBSpeed().Description(text, node->m_usbVersion)
                                 : USBDeviceSpeedUnknown.Description(text, USBVersion{0x0300});
        if (speed && *speed)
            value = speed;
        else
            value.GetValue().SetNull();
    } else if (suffix == "usbpowermode") {
        const char* mode =
            USBPowerStateToString(slot->m_connection == 'A' ? slot->GetUSBPowerState() : USBPowerState{});
        if (mode)
            value = mode;
        else
            value.GetValue().SetNull();
    } else if (suffix == "voltage_10mv") {
        value = slot->m_voltage10mv;
    } else if (suffix == "usbstrings") {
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
