/*
 * Finds the current USB tree lookup through a shared registration and answers whether one location
 * lies below another by searching the nodes under the supposed ancestor.
 */
#include "qdrmapi/usb/IUSBTreeLookup.h"

#include <utility>

#include "qdrmapi/RegisteredLookup.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api {

std::shared_ptr<const IUSBTreeLookup> IUSBTreeLookup::Current() { return RegisteredLookup<const IUSBTreeLookup>::Get(); }

bool IUSBTreeLookup::IsDependentOn(LocationID location, LocationID ancestor) const {
    if (location == InvalidLocationID || ancestor == InvalidLocationID) return false;
    const auto above = FindNodeByLocationID(ancestor);
    if (!above) return false;
    // The search starts with the children, so a location does not count as dependent on itself
    // merely by being equal. The list works as a stack: the node added last is examined first.
    std::vector<std::shared_ptr<USBNode>> pending = GetUSBNodeChildEntries(above);
    while (!pending.empty()) {
        const std::shared_ptr<USBNode> node = std::move(pending.back());
        pending.pop_back();
        if (!node) continue;
        if (node->m_locationID == location) return true;
        for (auto& child : GetUSBNodeChildEntries(node)) pending.push_back(std::move(child));
    }
    return false;
}

void IUSBTreeLookup::SetCurrent(std::shared_ptr<const IUSBTreeLookup> lookup) {
    RegisteredLookup<const IUSBTreeLookup>::Set(std::move(lookup));
}

}  // namespace qdrm::api
