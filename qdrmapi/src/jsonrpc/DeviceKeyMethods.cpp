// The keys of the hub port a USB device is plugged into, named by the device's own
// serial number.
#include <string>

#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonSetDictionary.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

constexpr const char* kDeviceGetUsage = "Usage: qdrm_device_get('DeviceSerialNumber', 'GetDictionaryName')";
constexpr const char* kSetUsage = "Usage: qdrm_device_set('DeviceSerialNumber', 'GetDictionaryName', <Value>)";

// Gives empty text for a value that is not a string, so callers can test for wrong type and empty
// text at once.
std::string TextAt(json::ConstValueReference params, unsigned index) {
    const json::ConstValueReference value = params[index];
    return value->IsString() ? std::string(value->GetString(), value->GetStringLength()) : std::string();
}

}  // namespace

// Finds the hub and port that the device with the serial number in params[0] is plugged into, and
// opens the hub. On failure the error is already in reply and the handle is empty, so a caller
// just returns. The count lets a caller that reads params[2] ask for three parameters.
DeviceHandle JsonRpcApi::DeviceHubPort(json::ValueReference reply, json::ConstValueReference params, unsigned count,
                                       const char* usage, int& port) {
    if (!params->IsArray() || params->Size() < count) {
        JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", usage);
        return {};
    }
    const std::string serial = TextAt(params, 0);
    if (serial.empty() || TextAt(params, 1).empty()) {
        JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", usage);
        return {};
    }
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    std::string hubSerial;
    if (!discovery || !discovery->FindHubNodeForDevice(hubSerial, port, serial)) {
        JsonSetError(reply, JsonRpcApiErrorCodes::DeviceNotFound, "No device found matching serial number");
        return {};
    }
    DeviceHandle hub = discovery->GetOrOpenDeviceBySerialNumber(hubSerial);
    if (!hub) {
        JsonSetError(reply, JsonRpcApiErrorCodes::HubNotFound);
        return {};
    }
    // The keys depend on the hub's data, so a hub that has not delivered it is answered as not
    // ready.
    if (!hub->WaitForDataReady()) {
        JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady);
        return {};
    }
    return hub;
}

void JsonRpcApi::qdrm_device_get(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    int port = 0;
    const DeviceHandle hub = DeviceHubPort(reply, params, 2, kDeviceGetUsage, port);
    if (!hub) return;
    const std::string key = TextAt(params, 1);
    // Both forms put in the port found above: on port 3, "PortInfo" becomes "PortInfo.3" and
    // "mode" becomes "Port.3.mode".
    const std::string hubKey =
        key == "PortInfo" ? "PortInfo." + std::to_string(port) : "Port." + std::to_string(port) + "." + key;
    // A second handle keeps the hub for the read, as any key reader does.
    const DeviceHandle reader = hub;
    const DictionaryResult result = GetDictionaryValue(params, hubKey, reply, reader);
    // The read may have left a partial result or its own error in the reply. Both are removed, so
    // the client gets one plain KeyNotFound.
    if (!result.IsOk() || reply->HasMember("error")) {
        reply->RemoveMember("result");
        reply->RemoveMember("error");
        JsonSetError(reply, JsonRpcApiErrorCodes::KeyNotFound);
    }
}

void JsonRpcApi::qdrm_device_set(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    int port = 0;
    const DeviceHandle hub = DeviceHubPort(reply, params, 3, kSetUsage, port);
    if (!hub) return;
    const std::string hubKey = "Port." + std::to_string(port) + "." + TextAt(params, 1);
    const DictionaryResult result = hub->GetSetDictionary().Set(hubKey, params[2]);
    if (!result.IsOk()) {
        // The message can contain the client's key, so it goes in as an argument, where a percent
        // sign is not read as a format.
        JsonSetError(reply, result.m_code, "%s", result.GetErrorMessage().c_str());
        return;
    }
    reply["result"] = true;
}

}  // namespace qdrm::api
