/*
 * Turns the hubs a request names into the text of a lane, which requests on the same hub share. A
 * hub's name, a device's serial number and an open handle each have an entry point, and all three
 * end in LaneOf, which works on the hub's descriptor. An empty text means that no hub was found.
 */
#include "qdrmapi/jsonrpc/HubLane.h"

#include <algorithm>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"

namespace qdrm::api {

namespace {

std::string LaneOf(const common::ConnectionDescriptor& descriptor) {
    // A composite's requests wait on each of its members.
    if (descriptor.GetType() == common::ConnectionDescriptor::Type::Dynamic) {
        std::vector<std::string> members;
        for (const std::string& address : descriptor.GetDynamicAddresses()) {
            // Looked up by address, so that a member gets the lane it has when named alone; one
            // unknown to discovery falls back to its address.
            std::string member = HubLaneOf(address);
            members.push_back(member.empty() ? "hub " + address : std::move(member));
        }
        return LaneOfHubs(std::move(members));
    }
    const std::string& serial = descriptor.GetSerialNumber();
    return "hub " + (serial.empty() ? descriptor.GetAddress() : serial);
}

}  // namespace

std::string LaneOfHubs(std::vector<std::string> lanes) {
    // Sorting and dropping duplicates make the lane independent of the order of naming: "hub B",
    // "hub A", "hub B" give "hub A", a line feed and "hub B".
    std::sort(lanes.begin(), lanes.end());
    lanes.erase(std::unique(lanes.begin(), lanes.end()), lanes.end());
    if (lanes.size() <= 1) return lanes.empty() ? std::string() : std::move(lanes.front());
    // A hub's name with a line feed in it could at worst share its set's lane with another.
    std::string set;
    for (const std::string& lane : lanes) set.append(set.empty() ? "" : "\n").append(lane);
    return set;
}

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
    // A handle that is not open leaves the lane empty.
    if (handles) handles->OpenedDeviceIs(handle, [&lane](const Device& hub) {
        lane = LaneOf(hub.CopyDescriptor());
        return true;
    });
    return lane;
}

}  // namespace qdrm::api
