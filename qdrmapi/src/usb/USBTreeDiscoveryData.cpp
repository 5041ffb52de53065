/*
 * Searches and collects nodes in a forest of USB nodes, each of which holds its own child list.
 * The lookups go depth-first with a parent before its children and stop at the first match; they
 * return the owning pointer, or null if nothing fits, except one that only reports whether a match
 * exists. The collectors append to the caller's list without clearing it. Apart from the memory
 * sum, which reads the stored roots, everything works on the list passed in, so the caller chooses
 * the part of the tree to search.
 */
#include "qdrmapi/usb/USBTreeDiscoveryData.h"

#include "qdrmapi/usb/USBNode.h"
#include "qdrmcommon/ConnectionDescriptor.h"

namespace qdrm::api {

namespace {

// The first node, each before its children, for which `match` holds.
template <typename Match>
std::shared_ptr<USBNode> FindFirst(const USBTreeDiscoveryData::NodeList& nodes, const Match& match) {
    for (const auto& node : nodes) {
        if (!node) continue;
        if (match(*node)) return node;
        if (auto found = FindFirst(node->m_children, match)) return found;
    }
    return nullptr;
}

// Unlike FindFirst, this dereferences entries unchecked, so no list it walks may hold a null
// pointer.
template <typename Visit>
void VisitAll(const USBTreeDiscoveryData::NodeList& nodes, const Visit& visit) {
    for (const auto& node : nodes) {
        visit(*node);
        VisitAll(node->m_children, visit);
    }
}

}  // namespace

// A Thunderbolt node is passed over, but the search still goes into its children. The variant that
// takes a controller type can return such a node.
std::shared_ptr<USBNode> USBTreeDiscoveryData::FindNodeByLocationIDHelper(LocationID location, const NodeList& nodes) {
    return FindFirst(nodes, [location](const USBNode& node) {
        return node.m_locationID == location && node.m_hostControllerType != HostControllerType::Thunderbolt;
    });
}

std::shared_ptr<USBNode> USBTreeDiscoveryData::FindNodeByLocationIDAndHostControllerTypeHelper(
    LocationID location, HostControllerType type, const NodeList& nodes) {
    return FindFirst(nodes, [location, type](const USBNode& node) {
        return node.m_locationID == location && node.m_hostControllerType == type;
    });
}

// Turns a raw pointer into the owning one. Only addresses are compared, so `node` is not
// dereferenced and null finds nothing.
std::shared_ptr<USBNode> USBTreeDiscoveryData::FindNodeHelper(const USBNode* node, const NodeList& nodes) {
    return FindFirst(nodes, [node](const USBNode& candidate) { return &candidate == node; });
}

// Looks at every depth, not just at the roots, and counts Thunderbolt nodes too.
bool USBTreeDiscoveryData::FindRootNodeContainingLocationIDHelper(LocationID location, const NodeList& nodes) {
    return FindFirst(nodes, [location](const USBNode& node) { return node.m_locationID == location; }) != nullptr;
}

std::shared_ptr<USBNode> USBTreeDiscoveryData::FindNodeBySerialNumberHelper(std::string_view serial,
                                                                            const NodeList& nodes,
                                                                            bool includeInnerNodes,
                                                                            bool requireSerialPort) {
    for (const auto& node : nodes) {
        // Without includeInnerNodes only leaves qualify, yet a rejected node is still searched
        // below.
        if ((includeInnerNodes || node->m_children.empty()) && node->m_serialNumber == serial &&
            (!requireSerialPort || !node->GetVirtualSerialPort().empty()))
            return node;
        if (auto found = FindNodeBySerialNumberHelper(serial, node->m_children, includeInnerNodes, requireSerialPort))
            return found;
    }
    return nullptr;
}

std::shared_ptr<USBNode> USBTreeDiscoveryData::FindNodeByConnectionDescriptorHelper(
    const common::ConnectionDescriptor& descriptor, const NodeList& nodes) {
    return FindFirst(nodes, [&descriptor](const USBNode& node) {
        return common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, node.GetVirtualSerialPort()) ==
               descriptor;
    });
}

// Hubs are replaced by what hangs below them: a hub holding device A and a second hub with device
// B yields A, B. Children of a node that is not a hub are not visited.
void USBTreeDiscoveryData::GetAllDiscoveredDevicesHelper(NodeList& list, const NodeList& nodes) {
    for (const auto& node : nodes) {
        if (node->m_isHub)
            GetAllDiscoveredDevicesHelper(list, node->m_children);
        else
            list.push_back(node);
    }
}

void USBTreeDiscoveryData::GetNodesByVIDHelper(LocationIDList& list, std::uint32_t vendorID, const NodeList& nodes) {
    VisitAll(nodes, [&](const USBNode& node) {
        if (node.m_vidPid.m_vendorID == vendorID) list.push_back(node.m_locationID);
    });
}

void USBTreeDiscoveryData::GetNodesByVIDPIDHelper(LocationIDList& list, USBVidPid ids, const NodeList& nodes) {
    VisitAll(nodes, [&](const USBNode& node) {
        if (node.m_vidPid == ids) list.push_back(node.m_locationID);
    });
}

// Answers for a whole controller, and only when `node` is itself a root; otherwise the result is
// 0. If two roots share a hardware id and use 100 and 50, asking for either gives 150.
std::uint32_t USBTreeDiscoveryData::GetUSBMemoryUsage(const USBNode* node) const {
    // The USB 2 and USB 3 roots of one controller share its hardware id.
    const USBNode* root = nullptr;
    for (const auto& candidate : m_rootNodes)
        if (candidate.get() == node) root = candidate.get();
    if (!root) return 0;
    std::uint32_t total = 0;
    for (const auto& candidate : m_rootNodes)
        if (candidate->m_hostControllerHardwareID == root->m_hostControllerHardwareID)
            total += candidate->GetEndPointMemoryUsage(true);
    return total;
}

}  // namespace qdrm::api
