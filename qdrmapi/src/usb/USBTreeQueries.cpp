// Lookups over the current tree. Each takes the tree pointer under the tree lock and
// walks the tree without it: an installed tree is never changed (a scan and an
// immediate removal install a new one), and the pointer keeps it alive for the walk.
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmcommon/ConnectionDescriptor.h"

namespace qdrm::api {

namespace {

using NodeList = USBTree::NodeList;

// Answers questions about the discovered devices by location, serial number, vendor or descriptor,
// and adds up endpoint use for each host controller. The searches hand the root nodes to the
// recursive helpers of USBTreeDiscoveryData, and some methods build on others: a port name comes
// from a connection descriptor, which comes from a serial number search. Without a tree the answer
// is null, false, zero or an empty result. Two calls in a row may see different trees, so facts
// that must agree have to come from one call.
enum class PortType { USB2 = 1, USB3 = 2 };

// Open endpoints (or their memory, 4096 bytes each below USB 3.0 and 8192 from it) of
// the node and its subtree; the USB 3 side leaves out USB 2 nodes with all below them.
std::int32_t EndPointFigure(PortType type, const USBNode& node, bool memory) {
    const bool usb3 = node.m_usbVersion.m_version >= 0x0300;
    // Only the USB3 type filters; the USB2 type counts nodes of both speeds. A USB 3 hub with 2
    // open endpoints above a USB 2 device with 3 gives 5 endpoints and 2 * 8192 + 3 * 4096 = 28672
    // bytes for USB2, but 2 endpoints and 16384 bytes for USB3.
    if (type == PortType::USB3 && !usb3) return 0;
    const std::uint32_t unit = memory ? (usb3 ? 8192u : 4096u) : 1u;
    auto total = static_cast<std::int32_t>(node.m_openEndpoints * unit);
    for (const auto& child : node.m_children) total += EndPointFigure(type, *child, memory);
    return total;
}

// For a controller that is not XHCI the entry stays in the report with its totals, description and
// location untouched, so a reader must expect entries that carry little more than the memory
// limit.
void AddTotalsForHostController(USBTree::HostControllerEndpointInfo& info, const USBNode& node) {
    if (node.m_hostControllerType != HostControllerType::XHCI) return;
    info.usb2EndpointsOpen += EndPointFigure(PortType::USB2, node, false);
    info.usb2EndpointMemory += EndPointFigure(PortType::USB2, node, true);
    info.usb3EndpointsOpen += EndPointFigure(PortType::USB3, node, false);
    info.usb3EndpointMemory += EndPointFigure(PortType::USB3, node, true);
    info.description = node.m_description;
    info.locationID = node.m_locationID;
}

}  // namespace

USBTree::NodePtr USBTree::FindNodeByLocationID(LocationID location) const {
    if (location == InvalidLocationID) return nullptr;
    const auto tree = CurrentTree();
    return tree ? USBTreeDiscoveryData::FindNodeByLocationIDHelper(location, tree->m_rootNodes) : nullptr;
}

USBTree::NodePtr USBTree::FindNodeByLocationID(LocationID location, HostControllerType type) const {
    // Unknown gives nothing to compare, so the location alone decides.
    if (type == HostControllerType::Unknown) return FindNodeByLocationID(location);
    if (location == InvalidLocationID) return nullptr;
    const auto tree = CurrentTree();
    return tree ? USBTreeDiscoveryData::FindNodeByLocationIDAndHostControllerTypeHelper(location, type,
                                                                                       tree->m_rootNodes)
                : nullptr;
}

USBTree::NodePtr USBTree::FindNodeBySerialNumber(std::string_view serial, bool includeInnerNodes,
                                                 bool requireSerialPort) const {
    const auto tree = CurrentTree();
    return tree ? USBTreeDiscoveryData::FindNodeBySerialNumberHelper(serial, tree->m_rootNodes, includeInnerNodes,
                                                                    requireSerialPort)
                : nullptr;
}

USBTree::NodePtr USBTree::FindNodeByConnectionDescriptor(const common::ConnectionDescriptor& descriptor) const {
    const auto tree = CurrentTree();
    return tree ? USBTreeDiscoveryData::FindNodeByConnectionDescriptorHelper(descriptor, tree->m_rootNodes) : nullptr;
}

// The search starts at each root's children, so a root is found through what lies below it and not
// through its own location. The first matching root in tree order is returned.
USBTree::NodePtr USBTree::FindRootNodeContainingLocationID(LocationID location) const {
    if (location == InvalidLocationID) return nullptr;
    const auto tree = CurrentTree();
    if (!tree) return nullptr;
    for (const NodePtr& root : tree->m_rootNodes)
        if (USBTreeDiscoveryData::FindRootNodeContainingLocationIDHelper(location, root->m_children)) return root;
    return nullptr;
}

bool USBTree::GetConnectionDescriptorFromSerialNumber(common::ConnectionDescriptor& descriptor,
                                                      std::string_view serial) const {
    // Asking for a serial port here means that a device without one is reported as not found,
    // rather than as a descriptor with an empty address. The caller's descriptor is written only
    // after a node was found.
    const NodePtr node = FindNodeBySerialNumber(serial, false, true);
    if (!node) return false;
    descriptor = common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, node->GetVirtualSerialPort());
    descriptor.SetSerialNumber(node->m_serialNumber);
    return true;
}

// On failure portName keeps its earlier value, so the caller must check the result before using
// it.
bool USBTree::GetPortNameFromSerialNumber(std::string& portName, std::string_view serial) const {
    common::ConnectionDescriptor descriptor;
    if (!GetConnectionDescriptorFromSerialNumber(descriptor, serial)) return false;
    portName = descriptor.GetAddress();
    return true;
}

std::size_t USBTree::GetNodesByVID(LocationIDList& list, std::uint32_t vendorID) const {
    const auto tree = CurrentTree();
    if (!tree) return 0;
    // Cleared only once there is a tree: without one the count is 0 but the list keeps what the
    // caller had in it, so go by the count. GetNodesByVIDPID does the same.
    list.clear();
    USBTreeDiscoveryData::GetNodesByVIDHelper(list, vendorID, tree->m_rootNodes);
    return list.size();
}

std::size_t USBTree::GetNodesByVIDPID(LocationIDList& list, USBVidPid ids) const {
    const auto tree = CurrentTree();
    if (!tree) return 0;
    list.clear();
    USBTreeDiscoveryData::GetNodesByVIDPIDHelper(list, ids, tree->m_rootNodes);
    return list.size();
}

// The list is not cleared here, unlike in GetNodesByVID; a caller that reuses one should empty it
// first.
void USBTree::GetAllDiscoveredDevices(NodeList& list) const {
    if (const auto tree = CurrentTree()) USBTreeDiscoveryData::GetAllDiscoveredDevicesHelper(list, tree->m_rootNodes);
}

USBTree::NodeList USBTree::GetAllUSBNodesList() const {
    NodeList all;
    // The lambda receives itself as an argument because it cannot name itself. Each node is added
    // before its children, so parents precede their subtree in the result.
    const auto collect = [&all](const auto& self, const NodeList& nodes) -> void {
        for (const NodePtr& node : nodes) {
            all.push_back(node);
            self(self, node->m_children);
        }
    };
    if (const auto tree = CurrentTree()) collect(collect, tree->m_rootNodes);
    return all;
}

USBTree::NodeList USBTree::GetUSBNodeChildEntries(const NodePtr& node) const {
    const auto tree = CurrentTree();
    if (!tree) return {};
    if (!node) return tree->m_rootNodes;
    // The node passed in may belong to a tree that has since been replaced, so its counterpart in
    // the current tree supplies the children. A node no longer found there has none.
    const NodePtr current = USBTreeDiscoveryData::FindNodeHelper(node.get(), tree->m_rootNodes);
    return current ? current->m_children : NodeList();
}

std::map<std::string, USBTree::NodePtr> USBTree::GetNodeListBySerialNumber() const {
    std::map<std::string, NodePtr> bySerial;
    for (const NodePtr& node : GetAllUSBNodesList())
        if (!node->m_serialNumber.empty()) bySerial[node->m_serialNumber] = node;
    return bySerial;
}

bool USBTree::IsDepenendentOn(LocationID location, LocationID ancestor) const {
    if (ancestor == InvalidLocationID) return false;
    const auto tree = CurrentTree();
    if (!tree) return false;
    const NodePtr above = USBTreeDiscoveryData::FindNodeByLocationIDHelper(ancestor, tree->m_rootNodes);
    // The search begins at the ancestor's children, so a location is not taken to depend on
    // itself.
    return above && USBTreeDiscoveryData::FindNodeByLocationIDHelper(location, above->m_children);
}

// Counts the nodes two levels below the hub, not its direct children. A hub whose two children
// have 4 and 3 children gives 7; with deep set, the next level is added too, so two of those 7
// having one child each makes 9.
std::size_t USBTree::GetUSBConnectionsOnHub(LocationID location, bool deep) const {
    if (location == InvalidLocationID) return 0;
    const auto tree = CurrentTree();
    if (!tree) return 0;
    const NodePtr hub = USBTreeDiscoveryData::FindNodeByLocationIDHelper(location, tree->m_rootNodes);
    if (!hub) return 0;
    std::size_t count = 0;
    for (const NodePtr& chip : hub->m_children) {
        count += chip->m_children.size();
        if (deep)
            for (const NodePtr& port : chip->m_children) count += port->m_children.size();
    }
    return count;
}

std::uint32_t USBTree::GetUSBMemoryUsage(const NodePtr& node) const {
    const auto tree = CurrentTree();
    return tree ? tree->GetUSBMemoryUsage(node.get()) : 0;
}

// A root normally gives one entry. A Thunderbolt root gives none of its own but one for each
// controller directly below it, with hub pointing back to the root, so a Thunderbolt root without
// children does not appear in the report.
std::vector<USBTree::HostControllerEndpointInfo> USBTree::GetUSBHostControllerInformation() const {
    std::vector<HostControllerEndpointInfo> report;
    const auto tree = CurrentTree();
    if (!tree) return report;
    for (const NodePtr& root : tree->m_rootNodes) {
        if (root->m_hostControllerType != HostControllerType::Thunderbolt) {
            HostControllerEndpointInfo& info = report.emplace_back();
            info.memoryLimit = static_cast<std::int32_t>(root->m_endpointMemoryLimit);
            // The peak was put on the root by UpdateStoredUSBTreeData when the scan's tree was
            // installed.
            info.peakMemoryUsage = static_cast<std::int32_t>(root->m_peakEndpointMemory);
            AddTotalsForHostController(info, *root);
            continue;
        }
        for (const NodePtr& controller : root->m_children) {
            HostControllerEndpointInfo& info = report.emplace_back();
            info.hub = root;
            // No peak is copied here, because UpdateStoredUSBTreeData records peaks on root nodes
            // only and passes over Thunderbolt roots.
            info.memoryLimit = static_cast<std::int32_t>(controller->m_endpointMemoryLimit);
            AddTotalsForHostController(info, *controller);
        }
    }
    return report;
}

}  // namespace qdrm::api
