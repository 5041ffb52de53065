// qdrm_config_get and qdrm_config_set: the battery monitor's options.
#include <cstdint>
#include <string>

#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmhttp/uri/Loopback.h"
#include "qdrmlib/SettingKeys.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/SettingsGuard.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/ValueCopy.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

// Taken from the setting keys, so the option names clients send stay the same as the names of the
// stored settings.
constexpr std::string_view kEnabled = lib::setting::kBatteryUpdateEnabled.m_name;
constexpr std::string_view kFrequency = lib::setting::kBatteryUpdateFrequency.m_name;
constexpr std::string_view kConcurrency = lib::setting::kBatteryUpdateConcurrency.m_name;

// A JSON integer in the signed 32-bit range and at least 1.
bool IsPositiveInt32(const rapidjson::Value& value) { return value.IsInt() && value.GetInt() >= 1; }

// Applies one member; the failure text, or empty when it was applied.
std::string Apply(BatteryMonitor* monitor, std::string_view name, const rapidjson::Value& value) {
    // Only the three known names are ever formatted into this buffer, because an unknown one
    // returns first; client text of any length never gets here.
    char text[256];
    const bool known = name == kEnabled || name == kFrequency || name == kConcurrency;
    if (!known) return "Unknown option";
    // The type is settled before the value is read below, since rapidjson's GetBool and GetInt
    // require a value of their own type. It also comes before the monitor check, so a wrong type
    // is reported even when no monitor runs.
    const bool valid = name == kEnabled ? value.IsBool() : IsPositiveInt32(value);
    if (!valid) {
        // A string_view need not end in a null character, so the name is printed with an explicit
        // length.
        std::snprintf(text, sizeof text,
                      name == kEnabled ? "Option '%.*s' expects a boolean value"
                                       : "Option '%.*s' expects a positive integer value",
                      static_cast<int>(name.size()), name.data());
        return text;
    }
    // Until the battery monitor runs there is nothing to apply the option to.
    if (!monitor) return "The battery monitor is not running";
    if (name == kEnabled)
        monitor->SetOptionEnabled(value.GetBool());
    else if (name == kFrequency)
        monitor->SetOptionFrequency(value.GetInt());
    else
        monitor->SetOptionConcurrency(value.GetInt());
    return {};
}

}  // namespace

// The forced check accepts the admin scope from any address. If it fails, the unforced one counts
// only for a loopback connection, so a remote client always needs the scope itself.
bool JsonRpcApi::MayChangeGuardedSettings() {
    if (m_connection.HasAuthorisedScope(JsonHelpers::SCOPE_API_ADMIN, true)) return true;
    // Not forced, a scope is granted only to a connection that presented no token.
    return http::IsLoopbackAddress(m_connection.GetRemoteEndpointAddress()) &&
           m_connection.HasAuthorisedScope(JsonHelpers::SCOPE_API_ADMIN, false);
}

// Accepts the option name as a plain string or as the first element of an array; further elements
// are ignored.
void JsonRpcApi::qdrm_config_get(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    const rapidjson::Value* name = nullptr;
    if (params->IsArray() && !params->Empty() && (*params)[0].IsString())
        name = &(*params)[0];
    else if (params->IsString())
        name = &*params;
    // The view points into the request and uses the stored length, as a JSON string may contain
    // null characters.
    const std::string_view option = name ? std::string_view(name->GetString(), name->GetStringLength()) : "";
    if (option != kEnabled && option != kFrequency && option != kConcurrency)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    const BatteryMonitor* monitor = BatteryMonitor::Instance();
    // Checked after the name, so an unknown option gives InvalidParams whether or not the monitor
    // runs.
    if (!monitor) return JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady);
    if (option == kEnabled)
        reply["result"] = monitor->GetOptionEnabled();
    else if (option == kFrequency)
        reply["result"] = monitor->GetOptionFrequency();
    else
        reply["result"] = monitor->GetOptionConcurrency();
}

// Works in two stages: the whole object is checked for duplicate and guarded keys first, and only
// then are its members applied one by one.
void JsonRpcApi::qdrm_config_set(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsObject()) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "Unknown configuration");
    const lib::Settings* settings = lib::Settings::Instance();
    const json::ValueCopy stored = settings ? settings->GetAll() : json::ValueCopy();
    using Reason = lib::SettingsRefusal::Reason;
    // Both refusals handled below return before any option is applied, so such a request changes
    // nothing.
    const lib::SettingsRefusal refusal =
        lib::CheckSettingsChange(*stored, *params, lib::SettingsChangeForm::Members, MayChangeGuardedSettings());
    if (refusal.m_reason == Reason::DuplicateKey)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", refusal.Text().c_str());
    if (refusal.m_reason == Reason::Guarded)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "%s : requires %s", refusal.Text().c_str(),
                            JsonHelpers::SCOPE_API_ADMIN.m_name.c_str());
    // A value of the wrong type is refused below, in the line of its option.
    BatteryMonitor* monitor = BatteryMonitor::Instance();
    std::string lines;
    bool failed = false;
    // The loop does not stop at a failure, and nothing is rolled back. A valid option followed by
    // an unknown member x gives an OK line, then "x: Unknown option"; the reply is an error, yet
    // the first option stays applied.
    for (const auto& member : params->GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        // A member without a name is reported under its value.
        const std::string label = name.empty() ? json::ToString(member.value, false) : std::string(name);
        const std::string failure = Apply(monitor, name, member.value);
        if (!lines.empty()) lines += '\n';
        lines += label + ": " + (failure.empty() ? "OK" : failure);
        failed = failed || !failure.empty();
    }
    // The lines hold names sent by the client, so they are passed as an argument and a percent
    // sign in them is not read as a format.
    if (failed) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", lines.c_str());
    // An object without members also ends here, having changed nothing.
    reply["result"] = true;
}

}  // namespace qdrm::api
