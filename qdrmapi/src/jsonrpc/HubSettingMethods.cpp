// The JSON-RPC methods that change a hub: one key at a time, and the list of keys.
#include "LogSections.h"
#include "qdrmapi/jsonrpc/DaemonSetDictionary.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

// Sets one dictionary key. Two params store true under the key and three store the third; either
// way the outcome becomes a true result or an error carrying the dictionary's own code and
// message.
void JsonRpcApi::qdrm_connection_set(json::ValueReference reply, json::ConstValueReference request) {
    // qdrm_hub_set is the same method: what it refuses names the name it was called by.
    const char* method = CalledMethod(request, "qdrm_connection_set");
    // Built at run time because the method name varies; the local string keeps the text alive for
    // the call that takes its pointer.
    const std::string usage = std::string("Usage: ") + method + "(ConnectionHandle, 'GetDictionaryName', <Value>)";
    const DeviceHandle hub = ValidateParamsHandle(reply, request, 1, usage.c_str());
    if (!hub) return;
    const json::ConstValueReference params = request["params"];
    const json::ConstValueReference key = params[1];
    if (!key->IsString()) return JsonSetError(reply, JsonRpcApiErrorCodes::HubNotFound);
    // A view into the request's own text, so it is valid only as long as the request is.
    const std::string_view name(key->GetString(), key->GetStringLength());
    // Presence is judged by count: [h, "K"] has size 2 and stores true, while [h, "K", null] has
    // size 3 and passes the null on.
    const bool hasValue = params->Size() >= 3;
    QDRM_LOG_DEBUG(kGetSetSection, "[%s] qdrm_connection_set(%s, %s, %s)", m_connection.GetLoggingName(),
                   http::QuotedForLog(json::ToString(*params[0], false)).c_str(), http::QuotedForLog(name).c_str(),
                   hasValue ? http::QuotedForLog(json::ToString(*params[2], false)).c_str() : "true [default]");
    DictionaryResult result;
    if (hasValue) {
        const DeviceHandle second = hub;
        // Pseudo keys come before the dictionary and are tried only when a value was given; true
        // means the request is dealt with, so the dictionary must not be touched.
        if (qdrm_connect_set_PseudoKey(reply, method, second, name, params)) return;
        result = hub->GetSetDictionary().Set(name, params[2]);
    } else {
        rapidjson::Value yes(true);
        result = hub->GetSetDictionary().Set(name, json::ConstValueReference(yes));
    }
    if (result.IsOk()) {
        reply["result"] = true;
        return;
    }
    // The message goes in as an argument, so a percent sign in it is not read as a format.
    JsonSetError(reply, result.m_code, "%s", result.GetErrorMessage().c_str());
}

void JsonRpcApi::qdrm_connection_setdictionary(json::ValueReference reply, json::ConstValueReference request) {
    const DeviceHandle hub =
        ValidateParamsHandle(reply, request, 0, "Usage: qdrm_connection_setdictionary(ConnectionHandle)");
    if (!hub) return;
    QDRM_LOG_DEBUG(kGetSetSection, "[%s] qdrm_connection_setdictionary(%s)", m_connection.GetLoggingName(),
                   http::QuotedForLog(json::ToString(*request["params"][0], false)).c_str());
    std::vector<std::string> keys;
    const DictionaryResult result = hub->GetSetDictionary().GetDictionary(keys);
    if (!result.IsOk()) return JsonSetError(reply, result.m_code);
    json::ValueReference list = reply["result"];
    // Made an array before the loop, so a hub without keys answers with an empty list.
    list.GetValue().SetArray();
    for (const std::string& key : keys) list.push_back(key);
}

}  // namespace qdrm::api
