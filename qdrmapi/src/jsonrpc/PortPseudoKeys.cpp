// Keys the JSON-RPC layer answers itself, before a hub's get and set dictionaries: the
// composite answers made from several of the hub's records.
#include <cstdlib>
#include <gsl/narrow>

#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/jsonrpc/CommandLineCap.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/jsonrpc/DaemonSetDictionary.h"
#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/IgnoringCase.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

const char* GateStateText(const data::GateData& gate) {
    if (gate.m_disabled) return "disabled";
    if (gate.m_timeout) return "timeout";
    switch (gate.m_state) {
        case 'C': return gate.m_stalled ? "closed-stalled" : "closed";
        case 'O': return gate.m_stalled ? "open-stalled" : "open";
        case 'c': return gate.m_stalled ? "closing-stalled" : "closing";
        case 'o': return gate.m_stalled ? "opening-stalled" : "opening";
        default: return gate.m_stalled ? "stalled" : "unknown";
    }
}

enum class Kind { None, Health, Settings, PortsInfo, LocationIDs, Battery, PortInfo, Gates };

// The pseudo-key a key names (any letter case); compared in place, as this runs for every
// key read, and twice for a read of what the hub's records hold.
Kind PseudoKeyOf(std::string_view key) {
    if (EqualIgnoringCase(key, "health")) return Kind::Health;
    if (EqualIgnoringCase(key, "settings")) return Kind::Settings;
    if (EqualIgnoringCase(key, "gates")) return Kind::Gates;
    // The others, like most keys read, begin with "port".
    if (!StartsWithIgnoringCase(key, "port")) return Kind::None;
    const std::string_view rest = key.substr(4);
    if (EqualIgnoringCase(rest, "sinfo")) return Kind::PortsInfo;
    if (EqualIgnoringCase(rest, ".all.locationid")) return Kind::LocationIDs;
    if (rest.size() >= 4 && rest.front() == '.' && EndsWithIgnoringCase(rest, ".battery")) return Kind::Battery;
    if (rest.size() >= 5 && StartsWithIgnoringCase(rest, "info.")) return Kind::PortInfo;
    return Kind::None;
}

// The pseudo-keys built only from what the hub's records hold, which are read without
// waiting behind the hub's other requests (a reading being read is waited for only off
// the network threads, CurrentReading); the others read beyond the hub (the USB tree's
// locations, the phones' batteries).
bool ReadsOnlyHeldRecords(Kind kind) {
    switch (kind) {
        case Kind::Health:
        case Kind::Settings:
        case Kind::PortsInfo:
        case Kind::PortInfo:
        case Kind::Gates: return true;
        default: return false;
    }
}

// The port number in a key from `from` on, read as strtol reads it (no digits: 0); a
// number that a 32-bit port cannot hold throws, which the request answers as an
// internal error.
std::int32_t PortNumberInKey(std::string_view key, std::size_t from) {
    const std::string text(key.substr(std::min(from, key.size())));
    return gsl::narrow<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

DictionaryResult JsonRpcApi::GetDictionaryValue(json::ConstValueReference params, std::string_view key,
                                                json::ValueReference reply, const DeviceHandle& hub) {
    if (qdrm_connect_get_PseudoKey(reply, hub, key, params)) return {};
    DictionaryResult result = hub->GetDictionary().Get(reply["result"], key);
    if (!result.IsOk() && reply->IsObject()) reply->RemoveMember("result");
    return result;
}

bool JsonRpcApi::ReadsHeldKey(const Device& hub, std::string_view key) {
    const Kind kind = PseudoKeyOf(key);
    return kind == Kind::None ? hub.GetDictionary().HoldsReading(key) : ReadsOnlyHeldRecords(kind);
}

bool JsonRpcApi::qdrm_connect_get_PseudoKey(json::ValueReference reply, const DeviceHandle& hub, std::string_view key,
                                            json::ConstValueReference params) {
    const Kind kind = PseudoKeyOf(key);
    if (kind == Kind::None) return false;
    const bool option = params[2]->IsTrue();

    std::shared_ptr<const data::settings::Values> settings;
    if (kind == Kind::Settings) {
        // A hub that gives no settings has no such key; one whose settings are not current
        // (being read again after a change, or their replies failing) says so.
        const DictionaryResult current = CurrentReading(*hub, HeldReading::Settings);
        if (current.m_code == JsonRpcApiErrorCodes::KeyNotFound) return false;
        if (!current.IsOk()) {
            JsonSetError(reply, current.m_code, "%s", current.GetErrorMessage().c_str());
            return true;
        }
        settings = hub->GetData_settings()->m_values;
        if (!settings || settings->empty()) return false;
    }
    if (hub->GetData_id()->m_firmwareRevision == "Absent") {
        JsonSetError(reply, JsonRpcApiErrorCodes::MissingFirmware);
        return true;
    }
    if (kind == Kind::PortsInfo || kind == Kind::PortInfo) {
        if (const DictionaryResult current = CurrentReading(*hub, HeldReading::PortStates); !current.IsOk()) {
            JsonSetError(reply, current.m_code, "%s", current.GetErrorMessage().c_str());
            return true;
        }
    }
    // Read before any answer is written, so that a number too large leaves no "result".
    std::int32_t port = 0;
    if (kind == Kind::Battery) port = PortNumberInKey(key, 5);
    if (kind == Kind::PortInfo && key.size() >= 10) port = PortNumberInKey(key, 9);
    json::ValueReference result = reply["result"];
    switch (kind) {
        case Kind::Health:
            if (const DictionaryResult current = CurrentReading(*hub, HeldReading::Health); !current.IsOk()) {
                reply->RemoveMember("result");
                JsonSetError(reply, current.m_code, "%s", current.GetErrorMessage().c_str());
            } else if (!qdrm_connect_get_Health(result, hub)) {
                reply->RemoveMember("result");
                const DictionaryResult missing = ReadingNotGiven(HeldReading::Health);
                JsonSetError(reply, missing.m_code, "%s", missing.GetErrorMessage().c_str());
            }
            break;
        case Kind::Settings:
            if (option) {
                for (const auto& [setting, value] : *settings) result[setting] = value;
            } else {
                result.GetValue().SetArray();
                for (const auto& [setting, value] : *settings)
                    result.push_back("settings_set " + setting + " " + value);
            }
            break;
        case Kind::PortsInfo:
            for (std::uint64_t number = 0; number <= hub->GetPortCount(); ++number) {
                if (const auto slot = hub->GetSlotState(number))
                    qdrm_connect_get_PortInfo(result["Port." + std::to_string(number)], hub, *slot);
            }
            break;
        case Kind::LocationIDs: {
            // The error, when there is one, stands beside what was written.
            const DictionaryResult located = PopulatePortLocationIDs(result, hub, params);
            if (!located.IsOk()) JsonSetError(reply, located.m_code, "%s", located.GetErrorMessage().c_str());
            break;
        }
        case Kind::Battery: {
            const auto slot = port >= 0 ? hub->GetSlotState(static_cast<std::uint64_t>(port)) : nullptr;
            const auto node = slot ? slot->GetUSBNode() : nullptr;
            if (!node || !AddBatteryInfo(result, node->m_serialNumber)) result = false;
            break;
        }
        case Kind::PortInfo: {
            if (key.size() < 10) {
                reply->RemoveMember("result");
                JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                             "Usage: PortInfo.<N> where <N> is the port number");
                break;
            }
            const auto slot = port >= 0 ? hub->GetSlotState(static_cast<std::uint64_t>(port)) : nullptr;
            if (!slot) {
                reply->RemoveMember("result");
                JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "Invalid port specified");
                break;
            }
            qdrm_connect_get_PortInfo(result, hub, *slot);
            break;
        }
        case Kind::Gates: {
            // A network thread never waits on a hub: it answers a held read, whose records are read.
            const auto read = [&hub] { return hub->GetData_system()->IsValid(); };
            const bool system = http::SocketConnection::IsNetworkThread()
                                    ? read()
                                    : lib::TaskManager::WaitUntilCondition(hub->StateSignal(), read, "system data",
                                                                           std::chrono::seconds(5));
            // A hub without a proxy board has no gates; one with a board answers its gates,
            // or why they are not current.
            if (!system || !hub->GetData_system()->m_hasProxyBoard) {
                result = false;
                break;
            }
            qdrm_connect_get_Gates(reply, hub, option);
            break;
        }
        case Kind::None: break;
    }
    return true;
}

bool JsonRpcApi::qdrm_connect_get_Health(json::ValueReference result, const DeviceHandle& hub) {
    namespace field = data::health_field;
    const data::health health = hub->GetCombinedDynamicData_health();
    if (!health.IsValid()) return false;
    const float twelveVoltLimit = hub->GetData_limits()->m_12v.m_max;
    const bool temperature = hub->GetData_bd()->m_temperatureMonitoring;
    // Only what the hub gave in this session: a reading it did not give is left out, never a zero.
    const auto put = [&](const std::string& name, std::uint32_t given, auto value) {
        if (health.Gave(given)) result[name] = value;
    };
    put("Uptime_sec", field::kUpTime, UptimeSeconds(health.m_upSince));
    const auto rail = [&](const char* name, unsigned place, const data::VoltageRail& values, bool withFlags) {
        const std::string prefix(name);
        put(prefix + "_V", field::Of(place, field::Now), RoundTwoDecimals(values.m_current));
        put(prefix + "Min_V", field::Of(place, field::Min), RoundTwoDecimals(values.m_min));
        put(prefix + "Max_V", field::Of(place, field::Max), RoundTwoDecimals(values.m_max));
        if (withFlags) {
            std::string flags;
            GetVoltageFlagsString(flags, values.m_flags);
            put(prefix + "_flags", field::Of(place, field::Flags), flags);
        }
    };
    rail("FiveVoltRail", field::kFiveVolt, health.m_5vOne, true);
    if (health.Gave(field::Of(field::kFiveVoltTwo, field::Now)) && health.m_5vTwo.m_current != 0)
        rail("FiveVoltRail2", field::kFiveVoltTwo, health.m_5vTwo, true);
    if (twelveVoltLimit != 0) {
        rail("TwelveVoltRail", field::kInput, health.m_12v, false);
        rail("InputRail", field::kInput, health.m_12v, false);
    }
    std::string flags;
    GetVoltageFlagsString(flags, health.m_12v.m_flags);
    put("TwelveVoltRail_flags", field::Of(field::kInput, field::Flags), flags);
    put("InputRail_flags", field::Of(field::kInput, field::Flags), flags);
    if (temperature) {
        put("Temperature_C", field::Of(field::kTemperature, field::Now), RoundTwoDecimals(health.m_temperature.m_current));
        put("TemperatureMax_C", field::Of(field::kTemperature, field::Max), RoundTwoDecimals(health.m_temperature.m_max));
        put("Temperature_flags", field::Of(field::kTemperature, field::Flags),
            (health.m_temperature.m_flags & common::data::OverTemperature) ? "OT" : "");
    }
    put("Rebooted", field::kRebootedFlag, health.m_rebooted);
    PopulateFirmwareUpdateInformation(hub, result, "Health");
    return true;
}

bool JsonRpcApi::qdrm_connect_get_Gates(json::ValueReference reply, const DeviceHandle& hub, bool detailed) {
    const std::uint64_t ports = hub->GetPortCount();
    if (ports == 0) {
        if (reply->IsObject()) reply->RemoveMember("result");
        JsonSetError(reply, JsonRpcApiErrorCodes::MethodNotFound);
        return true;
    }
    if (const DictionaryResult gates = CurrentReading(*hub, HeldReading::Gates); !gates.IsOk()) {
        if (reply->IsObject()) reply->RemoveMember("result");
        JsonSetError(reply, gates.m_code, "%s", gates.GetErrorMessage().c_str());
        return true;
    }
    json::ValueReference result = reply["result"];
    for (std::uint64_t i = 1; i <= ports; ++i) {
        const data::GateData gate = hub->GetData_proxy_state(i);
        json::ValueReference member = result[std::to_string(i)];
        if (!detailed) {
            member = GateStateText(gate);
            continue;
        }
        member["state"] = GateStateText(gate);
        if (gate.m_hasTransition) {
            member["transition-mA"] = gate.m_transitionMilliAmps;
            member["transition-ms"] = gate.m_transitionMilliseconds;
        }
    }
    return true;
}

bool JsonRpcApi::qdrm_connect_set_PseudoKey(json::ValueReference reply, const char* method, const DeviceHandle& hub,
                                            std::string_view key, json::ConstValueReference params) {
    auto* local = dynamic_cast<LocalDevice*>(hub.get());
    if (!EqualIgnoringCase(key, "settings") || !local) return false;
    // The same act as the REST settings route, with the same scope.
    if (!RequireScope(reply, method, JsonHelpers::SCOPE_HUB_SETTINGS)) return true;
    json::ValueReference result = reply["result"];
    const json::ConstValueReference value = params[2];
    if (!value->IsString()) return true;
    const std::string lines = trim(std::string(value->GetString(), value->GetStringLength()));
    if (lines.empty()) return true;
    if (!TakeRequestCommandLines(SplitCommandLines(lines).size())) {
        if (reply->IsObject()) reply->RemoveMember("result");
        JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", TooManyCommandLines().c_str());
        return true;
    }
    // Only hub settings commands with valid names and values are sent; any other line stops the batch.
    std::string output;
    const ScriptEnd end = local->RunNvRamStrings(output, lines);
    if (end == ScriptEnd::HubLeft || end == ScriptEnd::HubRestarted) {
        // Not every line ran: an error, as the settings route's 400, whose data is the text
        // the result would have been (the lines run, the one in flight as the hub left,
        // restarted or lost its link, and the count not run). Lines the hub refused are
        // answered in the result.
        if (reply->IsObject()) reply->RemoveMember("result");
        JsonSetError(reply, JsonRpcApiErrorCodes::ErrorSettingValue, "%s - %s",
                     http::GetJsonRpcApiErrorCodeString(JsonRpcApiErrorCodes::ErrorSettingValue),
                     end == ScriptEnd::HubLeft ? kScriptCutAsHubLeft : kScriptCutAsHubRestarted);
        reply["error"]["data"] = output;
        return true;
    }
    result = output;
    if (end == ScriptEnd::Whole) local->ReRunHardwareCapabilities();
    return true;
}

}  // namespace qdrm::api
