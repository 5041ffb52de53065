#include "qdrmapi/device/ActiveFlasher.h"

#include <vector>

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api {

namespace {

// Whether the node at `location` lies in the subtree below the node at `ancestor`.
bool IsDependentOn(LocationID location, LocationID ancestor) {
    if (location == InvalidLocationID || ancestor == InvalidLocationID) return false;
    const auto tree = IUSBTreeLookup::Current();
    const auto above = tree ? tree->FindNodeByLocationID(ancestor) : nullptr;
    if (!above) return false;
    std::vector<std::shared_ptr<USBNode>> pending = tree->GetUSBNodeChildEntries(above);
    while (!pending.empty()) {
        const std::shared_ptr<USBNode> node = std::move(pending.back());
        pending.pop_back();
        if (!node) continue;
        if (node->m_locationID == location) return true;
        for (auto& child : tree->GetUSBNodeChildEntries(node)) pending.push_back(std::move(child));
    }
    return false;
}

bool Same(const common::ConnectionDescriptor& a, const common::ConnectionDescriptor& b) { return !(a < b) && !(b < a); }

}  // namespace

ActiveFlasher::ActiveFlasher(LocalDevice& device) : m_descriptor(device.CopyDescriptor()) {
    const LocationID root = device.GetRootLocationID();
    std::lock_guard lock(m_mutexFlashers);
    m_flashers[m_descriptor] = root;
}

ActiveFlasher::~ActiveFlasher() {
    std::lock_guard lock(m_mutexFlashers);
    m_flashers.erase(m_descriptor);
}

bool ActiveFlasher::IsSafeToReboot(common::ConnectionDescriptor& descriptor, LocationID& location) const {
    std::lock_guard lock(m_mutexFlashers);
    const auto own = m_flashers.find(m_descriptor);
    if (own == m_flashers.end()) return true;
    for (const auto& [other, root] : m_flashers) {
        if (Same(other, m_descriptor)) continue;
        if (IsDependentOn(root, own->second)) {
            descriptor = other;
            location = root;
            return false;
        }
    }
    return true;
}

}  // namespace qdrm::api
