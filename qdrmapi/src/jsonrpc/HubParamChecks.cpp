// The checks the hub methods share: the first discoveries, the params and the hub a
// connection handle or a hub serial number names.
#include <cstring>
#include <functional>

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmapi/jsonrpc/HubLane.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {
constexpr std::chrono::seconds kDiscoveryWait{15};

// A network thread never waits on a hub: it looks once at what a pool worker waits for.
bool ReadyOrWait(const std::function<bool()>& ready, const char* what, std::chrono::nanoseconds limit) {
    if (http::SocketConnection::IsNetworkThread()) return !lib::TaskManager::IsShuttingDown() && ready();
    return lib::TaskManager::WaitUntilCondition(ready, what, limit);
}

bool UsbTreeProcessed() {
    const USBTree* tree = USBTree::Instance();
    return tree && tree->IsTreeProcessed();
}

bool InitialDiscoveryOver() {
    const CoreDiscovery* discovery = CoreDiscovery::Instance();
    return discovery && discovery->m_activeInitialDiscoveries.load() <= 0;
}

// What the service holds of the hub may be read without waiting on it: the one test of
// every read answered off the hub's lane. A hub being updated is not ready (WaitForDataReady).
bool HeldDataReadable(const Device& hub) {
    const auto* local = dynamic_cast<const LocalDevice*>(&hub);
    return local && !local->IsLocked() && !local->WasRemovedFromUSBTree() && local->IsDataCurrent() &&
           !local->IsShuttingDown() && !local->GetCurrentFirmwareUpdate();
}

// The hub `param` names when it is neither locked, removed, unready nor closing; an
// empty handle after writing the error.
DeviceHandle UsableHub(json::ValueReference reply, json::ConstValueReference param) {
    // Every way out returns `hub` itself, so that it is built in the caller's place: each
    // move of a handle takes the handle registry's lock twice.
    DeviceHandle hub = JsonRpcApi::GetOpenedDeviceFromParam(param);
    if (!hub)
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::InvalidHandle);
    else if (hub->IsLocked())
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::HubLocked);
    else if (hub->WasRemovedFromUSBTree())
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::HubNotFound, "Hub was removed from USB");
    else if (!JsonRpcApi::HubDataReady(*hub))
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady, "Hub is still initialising");
    else if (hub->IsShuttingDown())
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::InvalidHandle);
    else
        return hub;
    hub.reset();
    return hub;
}

}  // namespace

const char* JsonRpcApi::CalledMethod(json::ConstValueReference request, const char* handler) {
    const json::ConstValueReference method = request["method"];
    return method->IsString() ? method->GetString() : handler;
}

bool JsonRpcApi::ValidateParams(json::ValueReference reply, json::ConstValueReference request, unsigned count,
                                const char* message) {
    const json::ConstValueReference params = request["params"];
    if (params->IsArray() && params->Size() >= count) return true;
    JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", message);
    return false;
}

bool JsonRpcApi::WaitForUSBDiscovery(json::ValueReference reply) {
    // Without a USB tree (a program without hubs) there is nothing to wait for.
    if (USBTree::Instance() && ReadyOrWait(UsbTreeProcessed, "initial USB discovery", kDiscoveryWait)) return true;
    JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady, "USBTree information not ready - try again");
    return false;
}

bool JsonRpcApi::WaitForInitialDiscovery(json::ValueReference reply) {
    if (CoreDiscovery::Instance() && ReadyOrWait(InitialDiscoveryOver, "initial hub discovery", kDiscoveryWait))
        return true;
    JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady, "Hubs are still being discovered - try again");
    return false;
}

bool JsonRpcApi::HubDataReady(const Device& hub) {
    if (!http::SocketConnection::IsNetworkThread()) return hub.WaitForDataReady();
    const auto* local = dynamic_cast<const LocalDevice*>(&hub);
    return local && local->IsDataCurrent();
}

DeviceHandle JsonRpcApi::GetHubByName(std::string_view name) {
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    if (!discovery) return {};
    // Opening a hub waits on its serial link: a network thread only finds one open already.
    return http::SocketConnection::IsNetworkThread() ? discovery->GetHeldDeviceBySerialNumber(name)
                                                     : discovery->GetOrOpenDeviceBySerialNumber(name);
}

DeviceHandle JsonRpcApi::GetOpenedDeviceFromParam(json::ConstValueReference param) {
    if (param->IsInt()) {
        DaemonHandleManager* handles = DaemonHandleManager::Instance();
        return handles ? handles->GetOpenedDeviceInfo(param->GetInt()) : DeviceHandle();
    }
    return param->IsString() ? GetHubByName({param->GetString(), param->GetStringLength()}) : DeviceHandle();
}

DeviceHandle JsonRpcApi::ValidateParamsHandle(json::ValueReference reply, json::ConstValueReference request,
                                              unsigned index, const char* message) {
    if (!WaitForUSBDiscovery(reply) || !WaitForInitialDiscovery(reply)) return {};
    if (!ValidateParams(reply, request, index + 1, message)) return {};
    return UsableHub(reply, request["params"][0]);
}

namespace {

// What a call names the hub it waits on by, read as its method reads it: the hub
// methods' first param (a handle or a hub's name), the target of a lock or an unlock
// ("all" for every hub), the hub of a firmware update, or the device whose hub's port
// the device methods use.
struct NamedHub {
    const rapidjson::Value* name = nullptr;
    bool device = false;
    bool mayBeAll = false;
};

NamedHub HubNamedBy(const rapidjson::Value& call) {
    if (!call.IsObject()) return {};
    const auto method = call.FindMember("method");
    const auto params = call.FindMember("params");
    if (method == call.MemberEnd() || !method->value.IsString() || params == call.MemberEnd()) return {};
    const rapidjson::Value& args = params->value;
    if (!args.IsArray() || args.Empty()) return {};
    const std::string_view name(method->value.GetString(), method->value.GetStringLength());
    if (name == "qdrm_connection_closeandlock" || name == "qdrm_connection_unlock")
        return {args[0].IsInt() && args.Size() >= 2 ? &args[1] : &args[0], false, true};
    if (name.starts_with("qdrm_device_")) return {&args[0], true, false};
    if (name == "qdrm_firmware") return {args.Size() >= 2 ? &args[1] : nullptr};
    if (name.starts_with("qdrm_connection_") || name.starts_with("qdrm_hub_")) return {&args[0]};
    return {};
}

// The same handle, or the same text, named the same way: the same lane.
bool SameName(const NamedHub& a, const NamedHub& b) {
    if (a.device != b.device || a.mayBeAll != b.mayBeAll) return false;
    if (a.name->IsInt() && b.name->IsInt()) return a.name->GetInt() == b.name->GetInt();
    return a.name->IsString() && b.name->IsString() && *a.name == *b.name;
}

std::string LaneOf(const NamedHub& hub) {
    const rapidjson::Value& name = *hub.name;
    if (name.IsInt()) return hub.device ? std::string() : HubLaneOfHandle(name.GetInt());
    if (!name.IsString()) return {};
    const std::string_view text(name.GetString(), name.GetStringLength());
    if (hub.device) return HubLaneOfDevice(text);
    if (hub.mayBeAll && text == "all") return std::string(kAllHubsLane);
    return HubLaneOf(text);
}

}  // namespace

std::string JsonRpcApi::HubLane(const rapidjson::Value& request) {
    if (!request.IsArray()) {
        const NamedHub hub = HubNamedBy(request);
        return hub.name ? LaneOf(hub) : std::string();
    }
    std::vector<std::string> lanes;
    // A batch usually names one hub the same way in every call: it is looked up once.
    NamedHub looked;
    for (const auto& call : request.GetArray()) {
        const NamedHub hub = HubNamedBy(call);
        if (!hub.name || (looked.name && SameName(hub, looked))) continue;
        looked = hub;
        std::string named = LaneOf(hub);
        if (named.empty() || (!lanes.empty() && named == lanes.back())) continue;
        lanes.push_back(std::move(named));
    }
    return LaneOfHubs(std::move(lanes));
}

bool JsonRpcApi::ReadsHeldData(const rapidjson::Value& name, const std::function<bool(const Device&)>& reads) {
    if (!UsbTreeProcessed() || !InitialDiscoveryOver()) return false;
    const auto readable = [&reads](const Device& hub) { return HeldDataReadable(hub) && (!reads || reads(hub)); };
    if (name.IsInt()) {
        DaemonHandleManager* handles = DaemonHandleManager::Instance();
        return handles && handles->OpenedDeviceIs(name.GetInt(), readable);
    }
    if (!name.IsString()) return false;
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    // A hub named by its serial number counts once it is open: never opened here.
    const DeviceHandle hub =
        discovery ? discovery->GetHeldDeviceBySerialNumber({name.GetString(), name.GetStringLength()}) : DeviceHandle();
    return hub && readable(*hub);
}

bool JsonRpcApi::AnswersFromHeldData(const rapidjson::Value& request) {
    if (!request.IsObject()) return false;
    const auto method = request.FindMember("method");
    const auto params = request.FindMember("params");
    if (method == request.MemberEnd() || !method->value.IsString() || params == request.MemberEnd()) return false;
    const rapidjson::Value& args = params->value;
    if (!args.IsArray() || args.Empty()) return false;
    const std::string_view name(method->value.GetString(), method->value.GetStringLength());
    // Not the list of keys: it reads every key, some by asking the hub (its profiles).
    if (name == "qdrm_connection_data") return ReadsHeldData(args[0]);
    // A key read, of a reading the hub's records hold.
    if (name != "qdrm_connection_get" && name != "qdrm_hub_get") return false;
    if (args.Size() < 2 || !args[1].IsString()) return false;
    const std::string_view key(args[1].GetString(), args[1].GetStringLength());
    return ReadsHeldData(args[0], [key](const Device& hub) { return hub.GetDictionary().HoldsReading(key); });
}

}  // namespace qdrm::api
