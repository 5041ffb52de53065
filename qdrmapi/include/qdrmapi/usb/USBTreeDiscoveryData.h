#pragma once
// The result of one scan of the USB tree: its root nodes (host controllers) with the
// devices below them. Nodes refer back to it weakly.
#include <memory>
#include <vector>

#include "qdrmapi/usb/LocationID.h"

namespace qdrm::api {

class USBNode;

class USBTreeDiscoveryData {
public:
    std::vector<std::shared_ptr<USBNode>> m_rootNodes;

    // The first node, depth-first and each node before its children, at the location;
    // Thunderbolt controllers never match. Empty when there is none.
    static std::shared_ptr<USBNode> FindNodeByLocationIDHelper(LocationID location,
                                                               const std::vector<std::shared_ptr<USBNode>>& nodes);
};

}  // namespace qdrm::api
