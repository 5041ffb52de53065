#pragma once
// A USB tree made of a map from location to node, registered as the current
// lookup for as long as a test holds it.
#include <functional>
#include <map>
#include <memory>

#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::test {

class FakeUSBTree : public api::IUSBTreeLookup {
public:
    std::shared_ptr<api::USBNode> FindNodeByLocationID(api::LocationID location) const override {
        if (m_onFind) m_onFind(location);
        const auto found = m_nodes.find(location);
        if (location == api::InvalidLocationID || found == m_nodes.end()) return nullptr;
        return found->second;
    }
    api::USBPowerState GetCurrentPowerState(const api::USBNode& node) const override {
        const auto found = m_powerStates.find(&node);
        return found == m_powerStates.end() ? api::USBPowerState::Unknown : found->second;
    }

    // Found by the serial port each node offers.
    std::shared_ptr<api::USBNode> FindNodeByConnectionDescriptor(
        const common::ConnectionDescriptor& descriptor) const override {
        for (const auto& [location, node] : m_nodes)
            if (!node->GetVirtualSerialPort().empty() && node->GetVirtualSerialPort() == descriptor.GetAddress())
                return node;
        return nullptr;
    }
    // The tree has no roots.
    std::shared_ptr<api::USBNode> FindRootNodeContainingLocationID(api::LocationID) const override { return nullptr; }
    std::vector<std::shared_ptr<api::USBNode>> GetUSBNodeChildEntries(
        const std::shared_ptr<api::USBNode>& node) const override {
        return node ? node->m_children : std::vector<std::shared_ptr<api::USBNode>>{};
    }
    bool HasTree() const override { return true; }
    std::uint32_t GetUSBMemoryUsage(const std::shared_ptr<api::USBNode>& node) const override {
        const auto found = m_memoryUsage.find(node.get());
        return found == m_memoryUsage.end() ? 0 : found->second;
    }

    std::shared_ptr<api::USBNode> Add(api::LocationID location, std::uint16_t vendorID = 0x05AC,
                                      api::USBSpeed speed = {480, 2},
                                      api::USBPowerState power = api::USBPowerState::D0) {
        auto node = std::make_shared<api::USBNode>();
        node->m_locationID = location;
        node->m_vidPid.m_vendorID = vendorID;
        node->m_speed = speed;
        m_powerStates[node.get()] = power;
        m_nodes[location] = node;
        return node;
    }

    std::map<api::LocationID, std::shared_ptr<api::USBNode>> m_nodes;
    std::map<const api::USBNode*, api::USBPowerState> m_powerStates;
    std::map<const api::USBNode*, std::uint32_t> m_memoryUsage;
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
