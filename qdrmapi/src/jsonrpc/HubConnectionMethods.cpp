// The JSON-RPC methods that find hubs, open and close handles on them, read their keys,
// send them command lines and fetch their snapshots.
#include <cstring>

#include "LogSections.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/device/SettingsLine.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/encoder/ConnectionData.h"
#include "qdrmapi/jsonrpc/CommandLineCap.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

constexpr const char* kDiscoverUsage = "Usage: qdrm_discover('local' | 'docks' | 'all')";

// A view into the JSON value, not a copy: it is good only as long as the request lives. The value
// must be a string, so callers check IsString first. The explicit length keeps text with a zero
// byte in it whole.
std::string_view TextOf(json::ConstValueReference value) { return {value->GetString(), value->GetStringLength()}; }

}  // namespace

// Checks run in this order: the shape of the params, the first discovery, then the value of the
// kind. A kind that is a string but unknown is therefore refused only after the wait of up to 15
// seconds.
void JsonRpcApi::qdrm_discover(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsArray() || params->Empty())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                            "Usage: qdrm_discover('local' | 'docks' | 'remote' | 'all')");
    const json::ConstValueReference kind = params[0];
    if (!kind->IsString()) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kDiscoverUsage);
    // Without hub discovery (a program without hubs) there is nothing to wait for.
    if (!CoreDiscovery::Instance() || !lib::TaskManager::WaitUntilCondition(
                                          CoreDiscovery::InitialDiscoverySignal(),
                                          [] {
                                              // The instance is fetched anew at each test, so the
                                              // wait keeps no pointer to a discovery that has gone
                                              // away; without one the condition stays false.
                                              const CoreDiscovery* discovery = CoreDiscovery::Instance();
                                              return discovery && discovery->IsInitialDiscoveryComplete();
                                          },
                                          "initial discovery", std::chrono::seconds(15)))
        return JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady,
                            "Initial discovery still running after 15 seconds - Try again");
    if (kind == "all") return DiscoverAllDevices(reply);
    if (kind == "local") return DiscoverLocalDevices(reply);
    if (kind == "remote") return DiscoverRemoteDevices(reply);
    if (kind == "docks") return DiscoverDockDevices(reply);
    JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kDiscoverUsage);
}

// Answers with the port name that the USB tree has for a hub's serial number. A missing tree and
// an unknown serial number give the same usage error as a malformed param.
void JsonRpcApi::qdrm_discover_id_to_os_reference(json::ValueReference reply, json::ConstValueReference request) {
    constexpr const char* usage = "Usage: qdrm_discover_id_to_os_reference('HubSerialNumber')";
    const json::ConstValueReference serial = request["params"][0];
    if (!serial->IsString() || serial->GetStringLength() == 0)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", usage);
    QDRM_LOG_DEBUG(kClientSection, "[%s] qdrm_discover_id_to_os_reference(%s)", m_connection.GetLoggingName(),
                   http::QuotedForLog(TextOf(serial)).c_str());
    std::string port;
    const USBTree* tree = USBTree::Instance();
    if (!tree || !tree->GetPortNameFromSerialNumber(port, TextOf(serial)))
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", usage);
    reply["result"] = port;
}

// Answers with the handle number under which the hub was opened. The second param may be null:
// null or "local" means Local, "docks" means Docks, and anything else is refused before an opening
// is tried.
void JsonRpcApi::qdrm_connection_open(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsArray() || params->Empty() || !params[0]->IsString())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    const json::ConstValueReference kind = params[1];
    DaemonConnectionType type = DaemonConnectionType::Local;
    if (kind == "docks")
        type = DaemonConnectionType::Docks;
    else if (!kind->IsNull() && !(kind == "local"))
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    // Filled by OpenDeviceWithDictionary: the handle counts only when a hub comes back, the two
    // errors only when none does.
    int handle = -1;
    JsonRpcApiErrorCodes error = JsonRpcApiErrorCodes::Ok;
    boost::system::error_code connectionError;
    const DeviceHandle hub = OpenDeviceWithDictionary(handle, error, connectionError, TextOf(params[0]), type, {});
    if (hub) {
        reply["result"] = handle;
        return;
    }
    // A system error adds its own message in brackets to the general text, as in "general text
    // (Permission denied)"; without one the code speaks alone.
    if (connectionError)
        return JsonSetError(reply, error, "%s (%s)", http::GetJsonRpcApiErrorCodeString(error),
                            connectionError.message().c_str());
    JsonSetError(reply, error);
}

void JsonRpcApi::qdrm_connection_close(json::ValueReference reply, json::ConstValueReference request) {
    constexpr const char* usage = "Usage: qdrm_connection_close(ConnectionHandle)";
    const DeviceHandle hub = ValidateParamsHandle(reply, request, 0, usage);
    if (!hub) return;
    const json::ConstValueReference handle = request["params"][0];
    // ValidateParamsHandle also accepts a hub named by a string, but only a handle number can be
    // closed, so a name that passed there is refused here.
    if (!handle->IsInt()) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", usage);
    QDRM_LOG_DEBUG(kClientSection, "[%s] qdrm_connection_close(%d)", m_connection.GetLoggingName(), handle->GetInt());
    reply["result"] = true;
    if (DaemonHandleManager* handles = DaemonHandleManager::Instance()) handles->HandleClosed(handle->GetInt());
}

// Locking and unlocking share one helper: the last argument picks the direction, true here to lock
// and false in qdrm_connection_unlock. The method's own name goes along as text.
void JsonRpcApi::qdrm_connection_closeandlock(json::ValueReference reply, json::ConstValueReference request) {
    LockUnlockHelper(reply, request, "qdrm_connection_closeandlock", true);
}

void JsonRpcApi::qdrm_connection_unlock(json::ValueReference reply, json::ConstValueReference request) {
    LockUnlockHelper(reply, request, "qdrm_connection_unlock", false);
}

void JsonRpcApi::qdrm_connection_get(json::ValueReference reply, json::ConstValueReference request) {
    // The text names the method called, of the two that share this handler; chosen, not
    // made, as every key read comes here.
    const char* usage = std::strcmp(CalledMethod(request, "qdrm_connection_get"), "qdrm_hub_get") == 0
                            ? "Usage: qdrm_hub_get(ConnectionHandle, 'GetDictionaryName')"
                            : "Usage: qdrm_connection_get(ConnectionHandle, 'GetDictionaryName')";
    // Read in place, as every key read comes here.
    const RequestHub hub = ValidateParamsHandle(reply, request, 1, usage);
    // An empty hub means that ValidateParamsHandle has already written its error, so returning at
    // once keeps that answer.
    if (!hub) return;
    const json::ConstValueReference params = request["params"];
    const json::ConstValueReference key = params[1];
    // The count of two params was checked above, but not the type of the second: a number, a null
    // or an empty key gets the usage text here.
    if (!key->IsString() || key->GetStringLength() == 0)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", usage);
    // On success the value is already in the reply, which GetDictionaryValue writes itself; only a
    // failure is left to turn into an error object.
    const DictionaryResult result = GetDictionaryValue(params, TextOf(key), reply, hub);
    if (!result.IsOk()) JsonSetError(reply, result.m_code, "%s", result.GetErrorMessage().c_str());
}

void JsonRpcApi::qdrm_connection_getdictionary(json::ValueReference reply, json::ConstValueReference request) {
    const DeviceHandle hub =
        ValidateParamsHandle(reply, request, 0, "Usage: qdrm_connection_getdictionary(ConnectionHandle)");
    if (!hub) return;
    QDRM_LOG_DEBUG(kGetSetSection, "[%s] qdrm_connection_getdictionary(%s)", m_connection.GetLoggingName(),
                   http::QuotedForLog(json::ToString(*request["params"][0], false)).c_str());
    std::vector<std::string> keys;
    const DictionaryResult result = hub->GetDictionary().GetDictionary(keys);
    if (!result.IsOk()) return JsonSetError(reply, result.m_code);
    json::ValueReference list = reply["result"];
    // Made an array before the loop, so that a hub without keys gives [] and not a missing result.
    list.GetValue().SetArray();
    for (const std::string& key : keys) list.push_back(key);
}

// Answers with a pair of numbers, major before minor: version 1.14 gives [1, 14], so a client can
// compare the parts without splitting text.
void JsonRpcApi::qdrm_connection_remote_apiversion(json::ValueReference reply, json::ConstValueReference request) {
    const DeviceHandle hub =
        ValidateParamsHandle(reply, request, 0, "Usage: qdrm_connection_remote_apiversion(ConnectionHandle)");
    if (!hub) return;
    QDRM_LOG_DEBUG(kClientSection, "[%s] qdrm_connection_remote_apiversion(%s)", m_connection.GetLoggingName(),
                   http::QuotedForLog(json::ToString(*request["params"][0], false)).c_str());
    const APIVersion::Version version = hub->GetAPIVersion();
    json::ValueReference result = reply["result"];
    result.GetValue().SetArray();
    result.push_back(static_cast<std::uint32_t>(version.m_major));
    result.push_back(static_cast<std::uint32_t>(version.m_minor));
}

// Sends one command line to a hub on a serial link and has three answers: an array of the output's
// lines on success, an array holding just the error's text on failure, and false when the failure
// left no text. The params, the scope and the cap on command lines are checked before anything is
// sent.
void JsonRpcApi::qdrm_connection_cli(json::ValueReference reply, json::ConstValueReference request) {
    constexpr const char* usage = "Usage: qdrm_connection_cli(ConnectionHandle, 'hub command')";
    const DeviceHandle hub = ValidateParamsHandle(reply, request, 1, usage);
    if (!hub) return;
    auto* local = dynamic_cast<LocalDevice*>(hub.get());
    if (hub->CopyDescriptor().GetType() != common::ConnectionDescriptor::Type::Serial || !local)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                            "qdrm_connection_cli can only be used on 'local' devices");
    const DeviceHandle held = hub;
    const json::ConstValueReference text = request["params"][1];
    if (!text->IsString()) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", usage);
    // The hub's own checks refuse control bytes, non-ASCII text and commands the API must not send.
    const std::string command = trim(std::string(TextOf(text)));
    // Tested on the trimmed text, the same string that is sent, so blanks around a command make no
    // difference to the scope it needs.
    if (ChangesHubSettings(command) && !RequireScope(reply, "qdrm_connection_cli", JsonHelpers::SCOPE_HUB_SETTINGS))
        return;
    // Counted last, just before the sending: a call refused by an earlier check here takes nothing
    // from the request's allowance.
    if (!TakeRequestCommandLines(1))
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", TooManyCommandLines().c_str());
    const auto lines = std::make_shared<std::vector<std::string>>();
    const auto error = std::make_shared<std::string>();
    if (local->SendCommandWaitResult(command, lines, error, false, std::chrono::milliseconds(5000))) {
        // Drops one empty last line, not all of them: "ok" and "" give ["ok"], while "a", "" and
        // "" give ["a", ""].
        if (!lines->empty() && lines->back().empty()) lines->pop_back();
        json::ValueReference result = reply["result"];
        result.GetValue().SetArray();
        for (const std::string& line : *lines) result.push_back(line);
        return;
    }
    // The error's text goes out as a result of one line, not as a JSON-RPC error object, so it has
    // the same shape as output.
    if (!error->empty()) {
        json::ValueReference result = reply["result"];
        result.GetValue().SetArray();
        result.push_back(*error);
        return;
    }
    reply["result"] = false;
}

// Answers with the hub's snapshot as one JSON string, in the encoding that the second param names.
void JsonRpcApi::qdrm_connection_data(json::ValueReference reply, json::ConstValueReference request) {
    const RequestHub hub = ValidateParamsHandle(reply, request, 0, "Usage: qdrm_connection_data(ConnectionHandle)");
    if (!hub) return;
    const json::ConstValueReference params = request["params"];
    // ValidateParamsHandle asked for one param only, so the other two are checked here, the size
    // before the members it covers. These refusals carry no usage text.
    if (params->Size() < 3 || params[2]->IsNull() || !params[1]->IsString())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    // A snapshot carries the ports' state as current: none while it is not.
    if (const DictionaryResult current = CurrentReading(*hub, HeldReading::PortStates); !current.IsOk())
        return JsonSetError(reply, current.m_code, "%s", current.GetErrorMessage().c_str());
    const DataCommunicationMode mode = detail::GetDataCommunicationModeFromString(TextOf(params[1]));
    QDRM_LOG_DEBUG(kClientSection, "[%s] qdrm_connection_data(%s, %s, %s)", m_connection.GetLoggingName(),
                   PrintableText(hub->GetData_id()->m_serialNumber).c_str(),
                   http::QuotedForLog(TextOf(params[1])).c_str(), params[2]->IsTrue() ? "true" : "false");
    std::string text;
    // A mode without an encoding has no snapshot to give.
    if (!EncodeConnectionData(hub, mode, text)) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    reply["result"] = text;
}

}  // namespace qdrm::api
