// The checks the hub methods share: the first discoveries, the params and the hub a
// connection handle or a hub serial number names.
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {
constexpr std::chrono::seconds kDiscoveryWait{15};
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
    if (USBTree::Instance() && lib::TaskManager::WaitUntilCondition(
                                   [] {
                                       const USBTree* tree = USBTree::Instance();
                                       return tree && tree->IsTreeProcessed();
                                   },
                                   "initial USB discovery", kDiscoveryWait))
        return true;
    JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady, "USBTree information not ready - try again");
    return false;
}

bool JsonRpcApi::WaitForInitialDiscovery(json::ValueReference reply) {
    if (CoreDiscovery::Instance() && lib::TaskManager::WaitUntilCondition(
                                         [] {
                                             const CoreDiscovery* discovery = CoreDiscovery::Instance();
                                             return discovery && discovery->m_activeInitialDiscoveries.load() <= 0;
                                         },
                                         "initial hub discovery", kDiscoveryWait))
        return true;
    JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady, "Hubs are still being discovered - try again");
    return false;
}

DeviceHandle JsonRpcApi::GetOpenedDeviceFromParam(json::ConstValueReference param) {
    if (param->IsInt()) {
        DaemonHandleManager* handles = DaemonHandleManager::Instance();
        return handles ? handles->GetOpenedDeviceInfo(param->GetInt()) : DeviceHandle();
    }
    if (!param->IsString()) return {};
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    common::ConnectionDescriptor descriptor;
    if (!discovery ||
        !discovery->GetConnectionDescriptorFromSerialNumber(descriptor, {param->GetString(), param->GetStringLength()}))
        return {};
    return discovery->GetOrOpenDevice(descriptor);
}

DeviceHandle JsonRpcApi::ValidateParamsHandle(json::ValueReference reply, json::ConstValueReference request,
                                              unsigned index, const char* message) {
    if (!WaitForUSBDiscovery(reply) || !WaitForInitialDiscovery(reply)) return {};
    if (!ValidateParams(reply, request, index + 1, message)) return {};
    DeviceHandle hub = GetOpenedDeviceFromParam(request["params"][0]);
    if (!hub) {
        JsonSetError(reply, JsonRpcApiErrorCodes::InvalidHandle);
        return {};
    }
    if (hub->IsLocked()) {
        JsonSetError(reply, JsonRpcApiErrorCodes::HubLocked);
        return {};
    }
    if (hub->WasRemovedFromUSBTree()) {
        JsonSetError(reply, JsonRpcApiErrorCodes::HubNotFound, "Hub was removed from USB");
        return {};
    }
    if (!hub->WaitForDataReady()) {
        JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady, "Hub is still initialising");
        return {};
    }
    if (hub->IsShuttingDown()) {
        JsonSetError(reply, JsonRpcApiErrorCodes::InvalidHandle);
        return {};
    }
    return hub;
}

}  // namespace qdrm::api
