// Opening a hub for a new connection handle, and locking hubs out of service.
#include "LogSections.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

// The length is compared first, so a text shorter than the prefix never matches: "Dock" does not
// start with "Dock:".
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Used for the log text only.
const char* TypeName(JsonRpcApi::DaemonConnectionType type) {
    switch (type) {
        case JsonRpcApi::DaemonConnectionType::Local: return "local";
        case JsonRpcApi::DaemonConnectionType::Remote: return "remote";
        default: return "docks";
    }
}

}  // namespace

// Returns the hub once it is ready, with its number in handle. On failure the result is empty,
// handle is -1 and error holds the reason, except that type None returns at once and leaves error
// as the caller set it. connectionError is written only when the hub was found but did not become
// ready.
DeviceHandle JsonRpcApi::OpenDeviceWithDictionary(int& handle, JsonRpcApiErrorCodes& error,
                                                  boost::system::error_code& connectionError,
                                                  std::string_view serialNumber, DaemonConnectionType type,
                                                  std::string_view password) {
    handle = -1;
    if (type == DaemonConnectionType::None) return {};
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    common::ConnectionDescriptor descriptor;
    if (!discovery || !discovery->GetConnectionDescriptorFromSerialNumber(descriptor, serialNumber)) {
        error = StartsWith(serialNumber, "Dynamic:") ? JsonRpcApiErrorCodes::InvalidDynamicHub
                                                     : JsonRpcApiErrorCodes::IdNotFound;
        return {};
    }
    // The password has to be in the descriptor before the hub is opened with it. This also tests
    // the type the caller asked for, before the next line may replace it: a "Dynamic:" serial
    // opened as Remote gets its password, but then counts as Docks and waits 2 seconds, not 15.
    if (type == DaemonConnectionType::Remote) descriptor.SetPassword(password);
    if (StartsWith(serialNumber, "Dynamic:") || StartsWith(serialNumber, "Dock:")) type = DaemonConnectionType::Docks;
    DeviceHandle hub = discovery->GetOrOpenDevice(descriptor);
    if (!hub) {
        error = JsonRpcApiErrorCodes::HubNotFound;
        return {};
    }
    if (hub->IsLocked()) {
        error = JsonRpcApiErrorCodes::HubLocked;
        return {};
    }
    // Taken before the wait, so a failed open uses up a number: after 4, a hub that times out
    // takes 5 and the next one gets 6. Callers must not expect numbers without gaps.
    const int number = ++m_nextClientConnectionHandle;
    const std::string serial(serialNumber);
    QDRM_LOG_DEBUG(kClientSection, "[%s] qdrm_connection_open(%s, %s) - opened : handle = %d",
                   m_connection.GetLoggingName(), PrintableText(serial).c_str(), TypeName(type), number);
    QDRM_LOG_DEBUG(kClientSection, "[%s] qdrm_connection_open(%s) - waiting for ready state",
                   m_connection.GetLoggingName(), PrintableText(serial).c_str());
    const std::chrono::seconds wait(type == DaemonConnectionType::Remote ? 15 : 2);
    const bool ready = lib::TaskManager::WaitUntilCondition(hub->StateSignal(), [&hub] { return hub->IsReady(); },
                                                           "device to open", wait);
    QDRM_LOG_DEBUG(kClientSection,
                   ready ? "[%s] qdrm_connection_open(%s) - waited OK" : "[%s] qdrm_connection_open(%s) - wait FAILED",
                   m_connection.GetLoggingName(), PrintableText(serial).c_str());
    // Asks the hub again and does not rely on the wait's result, which is only logged. A hub that
    // becomes ready just after the time ran out is still accepted.
    if (!hub->IsReady()) {
        connectionError = hub->GetConnectionErrorCode();
        // A hub that reports no error code was merely too slow, and that counts as a timeout.
        error =
            connectionError ? JsonRpcApiErrorCodes::SerialPortOpenFailed : JsonRpcApiErrorCodes::CommunicationTimeout;
        return {};
    }
    // Done only for a ready hub, so a number from a failed open is never entered. With no manager
    // the open still succeeds.
    if (DaemonHandleManager* handles = DaemonHandleManager::Instance()) handles->DeviceOpened(number, hub);
    handle = number;
    return hub;
}

// Serves both directions; method is used only in the log line.
void JsonRpcApi::LockUnlockHelper(json::ValueReference reply, json::ConstValueReference request, const char* method,
                                  bool lock) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsArray() || params->Empty()) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    // A leading integer is skipped if something follows it: [3, "ABC"] and ["ABC"] both name ABC.
    // [3] alone leaves the integer as the target, which the next check refuses.
    const json::ConstValueReference target = params[0]->IsInt() && params->Size() >= 2 ? params[1] : params[0];
    if (!target->IsString()) return JsonSetError(reply, JsonRpcApiErrorCodes::ErrorSettingValue);
    const std::string text(target->GetString(), target->GetStringLength());
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    std::vector<std::string> serials;
    // Without discovery the list stays empty for "all", the loop below does nothing and the reply
    // is still true.
    if (text == "all") {
        if (discovery)
            for (const auto& [descriptor, device] : discovery->GetRawDiscoveredDevices())
                serials.push_back(descriptor.GetSerialNumber());
    } else {
        serials.push_back(text);
    }
    QDRM_LOG_DEBUG(kClientSection, "[%s] %s(%s)", m_connection.GetLoggingName(), method,
                   http::QuotedForLog(text).c_str());
    for (const std::string& serial : serials) {
        common::ConnectionDescriptor descriptor;
        DeviceHandle hub;
        if (discovery && discovery->GetConnectionDescriptorFromSerialNumber(descriptor, serial))
            hub = discovery->GetOpenedDevice(descriptor);
        if (!hub) {
            // A hub named by itself must be open, or the call fails. Under "all" those without an
            // open device are passed over, even if only one hub was discovered, which is why the
            // text is tested along with the size.
            if (serials.size() == 1 && text != "all") return JsonSetError(reply, JsonRpcApiErrorCodes::HubNotFound);
            continue;
        }
        if (lock)
            hub->Lock();
        else
            hub->Unlock();
    }
    // For "all" this says the pass is complete, not that a hub was changed.
    reply["result"] = true;
}

}  // namespace qdrm::api
