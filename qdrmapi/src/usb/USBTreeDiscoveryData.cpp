#include "qdrmapi/usb/USBTreeDiscoveryData.h"

#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api {

std::shared_ptr<USBNode> USBTreeDiscoveryData::FindNodeByLocationIDHelper(
    LocationID location, const std::vector<std::shared_ptr<USBNode>>& nodes) {
    for (const auto& node : nodes) {
        if (!node) continue;
        if (node->m_locationID == location && node->m_hostControllerType != HostControllerType::Thunderbolt)
            return node;
        if (auto found = FindNodeByLocationIDHelper(location, node->m_children)) return found;
    }
    return nullptr;
}

}  // namespace qdrm::api
