// The answer of qdrm_find: each device found, with the hub and port it hangs under.
#include <string>

#include "qdrmapi/data/bd.h"
#include "qdrmapi/data/id.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// The hub's port that leads to the node, with the node on that port: the node itself
// when it is on the port, else the first hub between it and the port. None when the
// node does not lie behind one of the hub's ports.
std::shared_ptr<USBNode> FindPortNode(Device& hub, const std::shared_ptr<USBNode>& node,
                                      const CoreDiscovery::LocationSet& roots, const IUSBTreeLookup& tree, int& port) {
    const auto board = [&hub] { return hub.GetData_bd(); };
    if (board()->GetPortNumberForLocationID(port, node->m_locationID)) return node;
    for (LocationID location = node->m_locationID;;) {
        if (!HasFirstHop(location)) return nullptr;
        const LocationID parent = GetParentLocationID(location);
        if (!HasFirstHop(parent) || roots.count(parent) != 0) return nullptr;
        location = parent;
        if (board()->GetPortNumberForLocationID(port, parent)) return tree.FindNodeByLocationID(parent);
    }
}

// The hub's serial number, or that of the USB device through which it is driven.
std::string HubSerialNumber(Device& hub, const IUSBTreeLookup& tree) {
    std::string serial = hub.GetData_id()->m_serialNumber;
    if (!serial.empty()) return serial;
    LocationID control = InvalidLocationID;
    if (const auto* local = dynamic_cast<const LocalDevice*>(&hub))
        control = local->GetControlLocationID();
    else
        control = hub.GetData_bd()->GetHostPortLocationID();
    const auto node = tree.FindNodeByLocationID(control);
    return node ? node->m_serialNumber : std::string();
}

}  // namespace

void JsonRpcApi::PrepareUSBNodeFindResults(json::ValueReference reply, const LocationIDList& locations) {
    if (!WaitForInitialDiscovery(reply)) return;
    CoreDiscovery* discovery = CoreDiscovery::Instance();
    const auto tree = IUSBTreeLookup::Current();
    CoreDiscovery::HandleMap hubs;
    CoreDiscovery::LocationSet roots;
    if (discovery) {
        hubs = discovery->GetDiscoveredDevices();
        discovery->GetRootNodesFromDiscoveredDevices(roots, hubs, true);
    }
    reply["result"].GetValue().SetObject();
    if (!tree) return;

    for (const LocationID location : locations) {
        const auto node = tree->FindNodeByLocationID(location);
        if (!node) continue;
        for (const auto& [descriptor, hub] : hubs) {
            int port = 0;
            const auto portNode = FindPortNode(*hub, node, roots, *tree, port);
            if (!portNode) continue;
            // The device belongs to this hub, whether or not it can be listed.
            const std::string hubSerial = HubSerialNumber(*hub, *tree);
            if (hubSerial.empty()) break;
            json::ValueReference result = reply["result"];
            if (!node->m_serialNumber.empty() && result->HasMember(node->m_serialNumber.c_str())) {
                QDRM_LOG_ERROR("Find results already have %s", PrintableText(node->m_serialNumber).c_str());
                break;
            }
            json::ValueReference entry =
                node->m_serialNumber.empty() ? result["NoSerial"].push_back() : result[node->m_serialNumber];
            entry["HostDevice"] = hubSerial;
            entry["HostPort"] = static_cast<std::int32_t>(port);
            entry["HostDescription"] = hub->GetData_id()->m_model;
            entry["HostSerial"] = hub->CopyDescriptor().GetAddress();
            AddPortInfoChildNodesHelper(entry["Device"], portNode, true, true, true);
            break;
        }
    }
}

}  // namespace qdrm::api
