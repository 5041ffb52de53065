// qdrm_logging_sections: the log sections, switched on and off by name and for a while.
#include <map>
#include <string>

#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmlib/Logger.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {
constexpr const char* kMethod = "qdrm_logging_sections";
}  // namespace

// The first parameter picks the action. The right to change things is checked inside each action,
// so a caller with the read scope can still use "get" and ask for the duration.
void JsonRpcApi::qdrm_logging_sections(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    const json::ConstValueReference action = params[0];
    if (!action->IsString()) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    auto* logger = lib::logger::default_logger();
    if (!logger) return JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady);

    if (action == "get") {
        json::ValueReference result = reply["result"];
        // The reply is one object with a member per section, its name as the key and its state as
        // the value.
        for (const auto& [name, enabled] : logger->GetAvailableLoggingSections()) result[name] = enabled;
        return;
    }
    const json::ConstValueReference argument = params[1];
    if (action == "set") {
        // What the service logs is the administrator's to change.
        if (!RequireScope(reply, kMethod, JsonHelpers::SCOPE_API_ADMIN)) return;
        if (!argument->IsObject()) return JsonSetError(reply, JsonRpcApiErrorCodes::ErrorSettingValue);
        std::map<std::string, bool> sections;
        for (const auto& member : argument->GetObject()) {
            // On means true or a string other than "NONE": {"a": true, "b": "NONE", "c": "x", "d":
            // 1} selects a and c. The number is neither, so d is left out.
            const bool on = member.value.IsTrue() ||
                            (member.value.IsString() &&
                             std::string_view(member.value.GetString(), member.value.GetStringLength()) != "NONE");
            // Sections that are not on are omitted, not passed on as false. A name given twice is
            // selected if either of its values is on.
            if (on) sections.emplace(std::string(member.name.GetString(), member.name.GetStringLength()), true);
        }
        // A name the logger refuses, or a configuration it cannot write, changes nothing.
        if (const boost::system::error_code ec = logger->SetEnabledLoggingSections(sections))
            return JsonSetError(reply, JsonRpcApiErrorCodes::ErrorSettingValue, "%s", ec.message().c_str());
        reply["result"] = true;
        return;
    }
    if (action == "duration") {
        // Only an integer sets the timeout and needs the admin scope. An argument of another type,
        // even the string "60", just reads the present value.
        if (argument->IsInt()) {
            if (!RequireScope(reply, kMethod, JsonHelpers::SCOPE_API_ADMIN)) return;
            logger->SetEnabledSectionsTimeout(argument->GetInt());
            reply["result"] = true;
        } else {
            reply["result"] = logger->GetTimeoutSeconds();
        }
        return;
    }
    // Reached by a string that names none of the three actions, since each branch above returns.
    JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
}

}  // namespace qdrm::api
