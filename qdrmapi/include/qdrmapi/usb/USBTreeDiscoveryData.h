#pragma once
// The result of one scan of the USB tree: its root nodes (host controllers and the
// Thunderbolt controllers of Brisolt hubs) with the devices below them, the rescan
// requests it served and the expected nodes it was checked against. Nodes refer back
// to it weakly. The searches here work on the node lists they are given.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/usb/HostControllerType.h"
#include "qdrmapi/usb/LocationID.h"
#include "qdrmapi/usb/LocationIDList.h"
#include "qdrmapi/usb/USBTreeTriggerData.h"
#include "qdrmapi/usb/USBVidPid.h"

namespace qdrm::common {
class ConnectionDescriptor;
}

namespace qdrm::api {

class USBNode;

class USBTreeDiscoveryData {
public:
    using NodePtr = std::shared_ptr<USBNode>;
    using NodeList = std::vector<NodePtr>;

    NodeList m_rootNodes;
    std::uint64_t m_hash = 0;  // 0 until the scan is processed
    USBTreeTriggerData m_triggerData;
    std::map<LocationID, std::int32_t> m_expectedNodes;
    // A tree made from another by taking nodes away shares that one's nodes, which
    // refer back to it: it is kept for them.
    std::shared_ptr<const USBTreeDiscoveryData> m_basis;

    // Every search visits the nodes in order, each node before its children, and
    // answers with the first match (empty when none).

    // Thunderbolt controllers never match (their internal controller does).
    static NodePtr FindNodeByLocationIDHelper(LocationID location, const NodeList& nodes);
    static NodePtr FindNodeByLocationIDAndHostControllerTypeHelper(LocationID location, HostControllerType type,
                                                                  const NodeList& nodes);
    // The same object.
    static NodePtr FindNodeHelper(const USBNode* node, const NodeList& nodes);
    // Some node of the subtrees has the location.
    static bool FindRootNodeContainingLocationIDHelper(LocationID location, const NodeList& nodes);
    // Serial numbers compare whole and case-sensitively. Without `includeInnerNodes`
    // only nodes without children are candidates; with `requireSerialPort` only nodes
    // that have a serial port.
    static NodePtr FindNodeBySerialNumberHelper(std::string_view serial, const NodeList& nodes, bool includeInnerNodes,
                                                bool requireSerialPort);
    // The node whose serial port, as a Serial descriptor, equals the descriptor.
    static NodePtr FindNodeByConnectionDescriptorHelper(const common::ConnectionDescriptor& descriptor,
                                                        const NodeList& nodes);
    // Appends every device that is not a hub, without searching below it; hubs are
    // searched.
    static void GetAllDiscoveredDevicesHelper(NodeList& list, const NodeList& nodes);
    // Appends the location of every node with the vendor id (and product id).
    static void GetNodesByVIDHelper(LocationIDList& list, std::uint32_t vendorID, const NodeList& nodes);
    static void GetNodesByVIDPIDHelper(LocationIDList& list, USBVidPid ids, const NodeList& nodes);

    // Endpoint memory in bytes of every root that shares the node's host-controller
    // hardware id, descendants included; 0 for a node that is not one of the roots.
    std::uint32_t GetUSBMemoryUsage(const USBNode* node) const;
};

}  // namespace qdrm::api
