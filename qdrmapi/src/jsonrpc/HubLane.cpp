#include "qdrmapi/jsonrpc/HubLane.h"

#include "qdrmapi/device/Device.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"

namespace qdrm::api {

namespace {

std::string LaneOf(const common::ConnectionDescriptor& descriptor) {
    // A composite's requests wait on each of its members.
    if (descriptor.GetType() == common::ConnectionDescriptor::Type::Dynamic) return std::string(kSeveralHubsLane);
    const std::string& serial = descriptor.GetSerialNumber();
    return "hub " + (serial.empty() ? descriptor.GetAddress() : serial);
}

}  // namespace

std::string HubLaneOf(std::string_view name) {
    const CoreDiscovery* discovery = CoreDiscovery::Instance();
    common::ConnectionDescriptor descriptor;
    if (!discovery || !discovery->GetConnectionDescriptorFromSerialNumber(descriptor, name)) return {};
    return LaneOf(descriptor);
}

std::string HubLaneOfDevice(std::string_view serial) {
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    std::string hub;
    int port = 0;
    if (!discovery || !discovery->FindHubNodeForDevice(hub, port, serial)) return {};
    return HubLaneOf(hub);
}

std::string HubLaneOfHandle(int handle) {
    const DaemonHandleManager* handles = DaemonHandleManager::Instance();
    std::string lane;
    if (handles) handles->OpenedDeviceIs(handle, [&lane](const Device& hub) {
        lane = LaneOf(hub.CopyDescriptor());
        return true;
    });
    return lane;
}

}  // namespace qdrm::api
