/*
 * Connects a hub port with what is plugged into it. The port number is looked up in the owner's
 * board record, which gives up to two USB locations, and these are then searched in the current
 * USB tree. The getters share that path and differ in what they read from the node found.
 */
#include "qdrmapi/data/SlotConnectionState.h"

#include "qdrmapi/device/Device.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api::data {

bool SlotConnectionState::SetMode(const std::shared_ptr<std::string>& error, SetPortMode mode) const {
    // The negative check has to come before the cast below: port -1 would turn into a huge
    // unsigned port number. The error text is left untouched here.
    if (!m_owner || GetOwnerPort() < 0) return false;
    return m_owner->SetModePort(error, static_cast<std::uint64_t>(GetOwnerPort()), mode);
}

std::shared_ptr<USBNode> SlotConnectionState::FindAttachedNode(const IUSBTreeLookup* tree,
                                                               LocationID& location) const {
    if (!m_owner || !tree) return nullptr;
    std::uint64_t pair = 0;
    {
        // The board lock is released before the USB tree is searched.
        const auto board = m_owner->GetData_bd();
        if (board->m_nodeCount == 0) return nullptr;
        pair = board->GetLocationIDPairForPortNumber(GetOwnerPort());
    }
    // The upper half, the USB3 location, is tried before the USB2 one. The caller's location is
    // written only on a hit.
    for (const LocationID candidate : {static_cast<LocationID>(pair >> 32), static_cast<LocationID>(pair)}) {
        if (candidate == InvalidLocationID) continue;
        if (auto node = tree->FindNodeByLocationID(candidate)) {
            location = candidate;
            return node;
        }
    }
    return nullptr;
}

std::shared_ptr<USBNode> SlotConnectionState::GetUSBNode() const {
    LocationID location = InvalidLocationID;
    return FindAttachedNode(IUSBTreeLookup::Current().get(), location);
}

USBSpeed SlotConnectionState::GetUSBSpeed() const {
    const auto tree = IUSBTreeLookup::Current();
    LocationID location = InvalidLocationID;
    const auto node = FindAttachedNode(tree.get(), location);
    return node ? node->m_speed : USBSpeed{};
}

USBPowerState SlotConnectionState::GetUSBPowerState() const {
    const auto tree = IUSBTreeLookup::Current();
    LocationID location = InvalidLocationID;
    const auto node = FindAttachedNode(tree.get(), location);
    // A node is found only when there is a tree, so the tree needs no null check of its own.
    return node ? tree->GetCurrentPowerState(*node) : USBPowerState::Unknown;
}

LocationID SlotConnectionState::GetLocationID() const {
    if (!m_owner) return InvalidLocationID;
    LocationID location = InvalidLocationID;
    // With nothing attached, the port's own USB2 location from the board record is the answer.
    if (FindAttachedNode(IUSBTreeLookup::Current().get(), location)) return location;
    const auto board = m_owner->GetData_bd();
    return board->GetLocationIDForPortNumber(GetOwnerPort(), PortType::USB2);
}

}  // namespace qdrm::api::data
