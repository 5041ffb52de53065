// The checks the hub methods share: the first discoveries, the params and the hub a
// connection handle or a hub serial number names.
#include <cstring>
#include <functional>
#include <memory>

#include "JsonRpcMethodTable.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmapi/jsonrpc/HeldHubs.h"
#include "qdrmapi/jsonrpc/HubLane.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {
constexpr std::chrono::seconds kDiscoveryWait{15};

// A network thread never waits on a hub: it looks once at what a pool worker waits for.
bool ReadyOrWait(const lib::WaitSignal& changed, const std::function<bool()>& ready, const char* what,
                 std::chrono::nanoseconds limit) {
    if (http::SocketConnection::IsNetworkThread()) return !lib::TaskManager::IsShuttingDown() && ready();
    return lib::TaskManager::WaitUntilCondition(changed, ready, what, limit);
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

// The hub the decision of where to answer found for `param` (a handle or a hub's name),
// held for the answer; null when it did not look at it.
const DeviceHandle* HeldFor(json::ConstValueReference param) {
    const HeldHubs* held = HeldHubs::Current();
    if (!held) return nullptr;
    if (param->IsInt()) return held->Find(param->GetInt());
    return param->IsString() ? held->Find(std::string_view(param->GetString(), param->GetStringLength())) : nullptr;
}

// The hub `param` names when it is neither locked, removed, unready nor closing; an
// empty one after writing the error.
RequestHub UsableHub(json::ValueReference reply, json::ConstValueReference param) {
    // Every way out returns `hub` itself, so that it is built in the caller's place: each
    // move of a handle of its own takes the handle registry's lock twice.
    const DeviceHandle* held = HeldFor(param);
    RequestHub hub = held ? RequestHub(*held) : RequestHub(JsonRpcApi::GetOpenedDeviceFromParam(param));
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
    if (USBTree::Instance() && ReadyOrWait(USBTree::ProcessedSignal(), UsbTreeProcessed, "initial USB discovery", kDiscoveryWait)) return true;
    JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady, "USBTree information not ready - try again");
    return false;
}

bool JsonRpcApi::WaitForInitialDiscovery(json::ValueReference reply) {
    if (CoreDiscovery::Instance() && ReadyOrWait(CoreDiscovery::InitialDiscoverySignal(), InitialDiscoveryOver, "initial hub discovery",
                                               kDiscoveryWait))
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
    // The decision of where to answer looked once, and holds what it found until the answer is sent.
    if (const HeldHubs* held = HeldHubs::Current())
        if (const DeviceHandle* hub = held->Find(name)) return *hub;
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    if (!discovery) return {};
    // Opening a hub waits on its serial link: a network thread only finds one open already.
    return http::SocketConnection::IsNetworkThread() ? discovery->GetHeldDeviceBySerialNumber(name)
                                                     : discovery->GetOrOpenDeviceBySerialNumber(name);
}

DeviceHandle JsonRpcApi::GetOpenedDeviceFromParam(json::ConstValueReference param) {
    if (param->IsInt()) {
        if (const DeviceHandle* held = HeldFor(param)) return *held;
        DaemonHandleManager* handles = DaemonHandleManager::Instance();
        return handles ? handles->GetOpenedDeviceInfo(param->GetInt()) : DeviceHandle();
    }
    return param->IsString() ? GetHubByName({param->GetString(), param->GetStringLength()}) : DeviceHandle();
}

RequestHub JsonRpcApi::ValidateParamsHandle(json::ValueReference reply, json::ConstValueReference request,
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

// The same, of the call's method `name` and its params `args` (an array, not empty).
NamedHub HubNamedBy(std::string_view name, const rapidjson::Value& args) {
    if (name == "qdrm_connection_closeandlock" || name == "qdrm_connection_unlock")
        return {args[0].IsInt() && args.Size() >= 2 ? &args[1] : &args[0], false, true};
    if (name.starts_with("qdrm_device_")) return {&args[0], true, false};
    if (name == "qdrm_firmware") return {args.Size() >= 2 ? &args[1] : nullptr};
    if (name.starts_with("qdrm_connection_") || name.starts_with("qdrm_hub_")) return {&args[0]};
    return {};
}

NamedHub HubNamedBy(const rapidjson::Value& call) {
    if (!call.IsObject()) return {};
    const auto method = call.FindMember("method");
    const auto params = call.FindMember("params");
    if (method == call.MemberEnd() || !method->value.IsString() || params == call.MemberEnd()) return {};
    const rapidjson::Value& args = params->value;
    if (!args.IsArray() || args.Empty()) return {};
    return HubNamedBy(std::string_view(method->value.GetString(), method->value.GetStringLength()), args);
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

bool JsonRpcApi::ReadsHeldData(HeldHubs& held, const rapidjson::Value& name, std::string_view key) {
    if (!UsbTreeProcessed() || !InitialDiscoveryOver()) return false;
    const auto readable = [key](const Device& hub) {
        return HeldDataReadable(hub) && (key.empty() || ReadsHeldKey(hub, key));
    };
    if (name.IsInt()) {
        const DaemonHandleManager::Use* use = held.UseOf(name.GetInt());
        return use && use->Hub() && readable(*use->Hub());
    }
    if (!name.IsString()) return false;
    const std::string_view text(name.GetString(), name.GetStringLength());
    if (const DeviceHandle* kept = held.Find(text)) return *kept && readable(**kept);
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    // A hub named by its serial number counts once it is open: never opened here.
    DeviceHandle hub = discovery ? discovery->GetHeldDeviceBySerialNumber(text) : DeviceHandle();
    if (!hub || !readable(*hub)) return false;
    held.Keep(text, std::move(hub));
    return true;
}

namespace {

// A call of `method` with `args` (an array, not empty) answered from what the service
// holds: a key read of what the hub's records hold (qdrm_connection_get, qdrm_hub_get),
// or a snapshot (qdrm_connection_data). What it names its hub by is held for the answer
// (in `held`, made when a call names a hub): a connection handle is in use from now on,
// whatever the call, and a hub whose held data is read at once is found here.
bool AnswersFromHeldData(std::string_view method, const rapidjson::Value& args, std::shared_ptr<HeldHubs>& held) {
    const NamedHub named = HubNamedBy(method, args);
    if (!named.name || named.device) return false;
    if (!held) held = std::make_shared<HeldHubs>();
    if (named.name->IsInt()) held->UseOf(named.name->GetInt());
    // Not the list of keys: it reads every key, some by asking the hub (its profiles).
    if (method == "qdrm_connection_data") return JsonRpcApi::ReadsHeldData(*held, args[0]);
    if (method != "qdrm_connection_get" && method != "qdrm_hub_get") return false;
    if (args.Size() < 2 || !args[1].IsString() || args[1].GetStringLength() == 0) return false;
    return JsonRpcApi::ReadsHeldData(*held, args[0], std::string_view(args[1].GetString(), args[1].GetStringLength()));
}

// Whether running the request (or a request of the batch) may wait on a hub or on
// discovery: every method may but the few that answer from what the service holds.
bool MayWait(const rapidjson::Value& request, std::shared_ptr<HeldHubs>& held) {
    if (request.IsArray()) {
        // A batch too long runs not at all.
        if (request.Size() > JsonRpcApi::kMaxBatchRequests) return false;
        // Every call is looked at, so that each handle named is in use.
        bool wait = false;
        for (const auto& item : request.GetArray())
            if (!item.IsArray() && MayWait(item, held)) wait = true;
        return wait;
    }
    if (!request.IsObject()) return false;
    const auto method = request.FindMember("method");
    if (method == request.MemberEnd() || !method->value.IsString()) return false;
    // A method that does not exist is answered with an error at once.
    const char* name = method->value.GetString();
    if (!detail::m_commandHandlers.Find(name) || detail::AnswersAtOnce(name)) return false;
    const auto params = request.FindMember("params");
    if (params == request.MemberEnd() || !params->value.IsArray() || params->value.Empty()) return true;
    return !AnswersFromHeldData(std::string_view(name, method->value.GetStringLength()), params->value, held);
}

}  // namespace

http::AnswerPlace JsonRpcApi::WhereToAnswer(const rapidjson::Value& request) {
    std::shared_ptr<HeldHubs> held;
    http::AnswerPlace place;
    if (MayWait(request, held)) {
        place.onPool = true;
        place.lane = HubLane(request);
        place.mayGiveTurn = MayGiveTurn(request);
    }
    if (held && !held->Empty()) place.hold = std::move(held);
    return place;
}

}  // namespace qdrm::api
