#pragma once
// A USB tree made of a map from location to node, registered as the current
// lookup for as long as a test holds it.
#include <functional>
#include <map>
#include <memory>

#include "qdrmapi/usb/IUSBTreeLookup.h"

namespace qdrm::api {
// The few facts the hub-state records and snapshots read of a node.
class USBNode {
public:
    LocationID m_locationID = InvalidLocationID;
    std::uint16_t m_vendorID = 0;
    USBSpeed m_speed;
    USBPowerState m_powerState = USBPowerState::Unknown;
    USBDeviceIdentity m_identity;  // its vendor id is m_vendorID
};
}  // namespace qdrm::api

namespace qdrm::test {

class FakeUSBTree : public api::IUSBTreeLookup {
public:
    std::shared_ptr<api::USBNode> FindNodeByLocationID(api::LocationID location) const override {
        if (m_onFind) m_onFind(location);
        const auto found = m_nodes.find(location);
        if (location == api::InvalidLocationID || found == m_nodes.end()) return nullptr;
        return found->second;
    }
    api::LocationID GetLocationID(const api::USBNode& node) const override { return node.m_locationID; }
    std::uint16_t GetVendorID(const api::USBNode& node) const override { return node.m_vendorID; }
    api::USBSpeed GetSpeed(const api::USBNode& node) const override { return node.m_speed; }
    api::USBPowerState GetCurrentPowerState(const api::USBNode& node) const override { return node.m_powerState; }
    api::USBDeviceIdentity GetDeviceIdentity(const api::USBNode& node) const override {
        api::USBDeviceIdentity identity = node.m_identity;
        identity.m_vendorID = node.m_vendorID;
        return identity;
    }

    std::shared_ptr<api::USBNode> Add(api::LocationID location, std::uint16_t vendorID = 0x05AC,
                                      api::USBSpeed speed = {480, 2},
                                      api::USBPowerState power = api::USBPowerState::D0) {
        auto node = std::make_shared<api::USBNode>();
        node->m_locationID = location;
        node->m_vendorID = vendorID;
        node->m_speed = speed;
        node->m_powerState = power;
        m_nodes[location] = node;
        return node;
    }

    std::map<api::LocationID, std::shared_ptr<api::USBNode>> m_nodes;
    // Called at every search, before it looks.
    std::function<void(api::LocationID)> m_onFind;
};

// Makes a fake tree the current lookup and removes it again at the end of scope.
class ScopedUSBTree {
public:
    ScopedUSBTree() : m_tree(std::make_shared<FakeUSBTree>()) { api::IUSBTreeLookup::SetCurrent(m_tree); }
    ~ScopedUSBTree() { api::IUSBTreeLookup::SetCurrent(nullptr); }
    ScopedUSBTree(const ScopedUSBTree&) = delete;
    ScopedUSBTree& operator=(const ScopedUSBTree&) = delete;

    FakeUSBTree* operator->() const { return m_tree.get(); }

private:
    std::shared_ptr<FakeUSBTree> m_tree;
};

}  // namespace qdrm::test
