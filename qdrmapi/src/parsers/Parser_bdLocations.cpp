// Ties the board's nodes and ports to their locations in the computer's USB tree. The
// anchor is the hub's own control device: its parent is the first hub chip, and every
// port and chip below follows port number by port number. Boards built around
// Thunderbolt controllers ("Root" nodes) are found below the controller instead.
#include <chrono>

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/Parser_bd.h"
#include "qdrmapi/usb/HostControllerType.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api::parser {

namespace {

using NodeType = data::bd::NodeType;
using data::PortType;

// Less than a poll period after the reply: the next tick asks again, the prompts
// between do not.
constexpr std::chrono::milliseconds kRetryDelay{500};

// The USB 3 ports of a Root hub chip sit four port numbers above its USB 2 ports.
constexpr std::int32_t kRootUSB3Offset = 4;

LocationID& LocationOf(data::bd::Node& node, PortType type) {
    return type == PortType::USB3 ? node.m_locationID3 : node.m_locationID2;
}

bool IsUsableIndex(const data::bd& board, std::size_t index) {
    return index < board.m_nodes.size() && index < board.m_nodeCount;
}

}  // namespace

// Each node is entered once per side in one walk: a damaged board whose chips name each
// other must not walk in circles.
class Parser_bd::Visits {
public:
    explicit Visits(std::size_t nodes) : m_seen(nodes * 2, false) {}
    bool Enter(std::size_t index, PortType type) {
        const std::size_t slot = index * 2 + (type == PortType::USB3 ? 1 : 0);
        if (slot >= m_seen.size() || m_seen[slot]) return false;
        m_seen[slot] = true;
        return true;
    }

private:
    std::vector<bool> m_seen;
};

void Parser_bd::ClearPortLocationIDs() {
    const std::string serial = PrintableText(m_device.CopyDescriptor().GetSerialNumber());
    IDataAccessorInstance<data::bd> board(m_record);
    if (board->m_portCount == 0) return;
    LogClearing(serial);
    ClearPortLocationIDs(*board);
    // The hub left: the map of its return is written, whatever it was before.
    std::lock_guard lock(m_loggedMapMutex);
    m_loggedMap.reset();
}

void Parser_bd::LogClearing(const std::string& serial) const {
    QDRM_LOG_INFO("[%s] Clear port mappings on %s", m_device.GetLogName(), serial.c_str());
}

void Parser_bd::ClearPortLocationIDs(data::bd& board) {
    if (board.m_portCount == 0) return;
    for (Node& node : board.m_nodes) {
        node.m_locationID2 = node.m_locationID3 = InvalidLocationID;
        for (Node& port : node.m_ports) port.m_locationID2 = port.m_locationID3 = InvalidLocationID;
    }
    RemapControlPortLocationID(board);
}

void Parser_bd::RemapControlPortLocationID() {
    IDataAccessorInstance<data::bd> board(m_record);
    RemapControlPortLocationID(*board);
}

void Parser_bd::RemapControlPortLocationID(data::bd& board) {
    for (Node& node : board.m_nodes) {
        Node* control = node.m_type == NodeType::ControlPort ? &node : nullptr;
        for (std::size_t i = 0; !control && i < node.m_ports.size(); ++i)
            if (node.m_ports[i].m_type == NodeType::ControlPort) control = &node.m_ports[i];
        if (control) {
            control->m_locationID2 = m_device.GetLocationID();
            return;
        }
    }
}

void Parser_bd::SetLocationIDByExpansionPort(data::bd& board) {
    const LocationID own = m_device.GetLocationID();
    // The expansion port the hub's own device hangs on, else one without a port number.
    const std::int32_t wanted = HasFirstHop(own) ? static_cast<std::int32_t>(GetLastHop(own)) : 0;
    for (Node& node : board.m_nodes) {
        for (Node& port : node.m_ports) {
            if (port.m_type != NodeType::ExpansionPort || port.m_usbPortID != wanted) continue;
            port.m_type = NodeType::ControlPort;
            port.m_locationID2 = own;
            m_hasControlPort = true;
            break;
        }
    }
}

LocationID Parser_bd::GetNodeLocationID(std::size_t index) {
    IDataAccessorInstance<data::bd> board(m_record);
    Visits visits(board->m_nodes.size());
    return GetNodeLocationID(*board, index, visits);
}

LocationID Parser_bd::GetNodeLocationID(data::bd& board, std::size_t index, Visits& visits) {
    if (index >= board.m_portCount || !IsUsableIndex(board, index)) return InvalidLocationID;
    if (!visits.Enter(index, PortType::USB2)) return InvalidLocationID;
    const Node& node = board.m_nodes[index];
    if (node.m_locationID2 != InvalidLocationID) return node.m_locationID2;
    for (const Node& port : node.m_ports) {
        LocationID location = port.m_locationID2;
        if (location == InvalidLocationID && data::bd::IsHubKind(port.m_type) && port.m_id >= 1)
            location = GetNodeLocationID(board, static_cast<std::size_t>(port.m_id) - 1, visits);
        if (HasFirstHop(location)) return GetParentLocationID(location);
    }
    return InvalidLocationID;
}

bool Parser_bd::SetNodeLocationIDs(std::size_t index, LocationID location, PortType type) {
    IDataAccessorInstance<data::bd> board(m_record);
    Visits visits(board->m_nodes.size());
    return SetNodeLocationIDs(*board, index, location, type, visits);
}

bool Parser_bd::SetNodeLocationIDs(data::bd& board, std::size_t index, LocationID location, PortType type,
                                   Visits& visits) {
    if (location == InvalidLocationID || !IsUsableIndex(board, index)) return false;
    if (!visits.Enter(index, type)) return false;
    Node& node = board.m_nodes[index];
    LocationOf(node, type) = location;
    const bool deriveUSB3 = type == PortType::USB2 && node.m_type == NodeType::Root;
    for (Node& port : node.m_ports) {
        const std::int32_t hop = port.m_usbPortID;
        LocationOf(port, type) = hop >= 1 && hop <= 15 ? GetChildLocationID(location, static_cast<unsigned>(hop))
                                                       : InvalidLocationID;
        if (deriveUSB3)
            port.m_locationID3 = hop >= 1 && hop + kRootUSB3Offset <= 15
                                     ? GetChildLocationID(location, static_cast<unsigned>(hop + kRootUSB3Offset))
                                     : InvalidLocationID;
        if (!data::bd::IsHubKind(port.m_type)) continue;
        const std::size_t chip = port.m_id >= 1 ? static_cast<std::size_t>(port.m_id) - 1 : board.m_nodes.size();
        if (!SetNodeLocationIDs(board, chip, LocationOf(port, type), type, visits)) return false;
        if (deriveUSB3 && !SetNodeLocationIDs(board, chip, port.m_locationID3, PortType::USB3, visits)) return false;
    }
    return true;
}

LocationID Parser_bd::LocationIDToUSB3(LocationID location) {
    const auto tree = IUSBTreeLookup::Current();
    const auto node = tree ? tree->FindNodeByLocationID(location) : nullptr;
    return node ? node->m_usb3CompanionLocationID : InvalidLocationID;
}

Parser_bd::Mapping Parser_bd::PostProcess() {
    std::size_t ports = 0;
    Mapping mapping = Mapping::Mapped;
    {
        IDataAccessorInstance<data::bd> board(m_record);
        if (!m_hasControlPort) SetLocationIDByExpansionPort(*board);
        if (board->m_hasRootNode) {
            // This runs on the hub's serial worker, which must not wait: without a tree yet,
            // the board is asked for again at the next poll tick.
            const auto tree = IUSBTreeLookup::Current();
            if (!tree || !tree->HasTree() || !SetNodeLocationIDsTB(*board, *tree)) {
                mapping = Mapping::HubNotInTree;
                RequestAgainAfter(kRetryDelay);
            }
        } else {
            Visits anchor(board->m_nodes.size());
            const LocationID first = GetNodeLocationID(*board, 0, anchor);
            if (first == InvalidLocationID) {
                // The anchor is the control port, which holds the hub's own location.
                const LocationID own = m_device.GetLocationID();
                mapping = own == InvalidLocationID || !HasFirstHop(own) ? Mapping::HubNotInTree : Mapping::NoAnchor;
                // Asked again at the next poll tick, when the tree may know the hub or a
                // reply come whole.
                RequestAgainAfter(kRetryDelay);
            } else {
                Visits usb2(board->m_nodes.size());
                SetNodeLocationIDs(*board, 0, first, PortType::USB2, usb2);
                if (board->m_isUSB3) {
                    Visits usb3(board->m_nodes.size());
                    SetNodeLocationIDs(*board, 0, LocationIDToUSB3(first), PortType::USB3, usb3);
                }
            }
        }
        ports = board->m_portCount;
    }
    // The state parser takes the board's record inside the state's: the board's is let go
    // before the state's is taken, so that the two are always taken in that order.
    if (ports != 0) {
        IDataAccessorInstance<data::state> state(m_device.GetDeviceData().m_state);
        state->InitialiseSlots(ports);
    }
    return mapping;
}

bool Parser_bd::SetNodeLocationIDsTB(data::bd& board, const IUSBTreeLookup& tree) {
    const auto control = tree.FindNodeByConnectionDescriptor(m_device.GetDescriptor());
    if (!control) return false;
    const auto parent = tree.FindNodeByLocationID(GetParentLocationID(control->m_locationID));
    if (!parent) return false;
    const USBVidPid ids = parent->m_vidPid;
    if (ids.m_vendorID == 0x0424 || parent->m_manufacturer == "quendarium") {
        const auto grandparent = tree.FindNodeByLocationID(GetParentLocationID(parent->m_locationID));
        if (!grandparent) return false;
        SetNodeLocationIDsTBHelper(board, tree, grandparent->m_locationID);
    } else if (ids.m_vendorID == 0xCA3B) {
        SetNodeLocationIDsTBHelper(board, tree, parent->m_locationID);
    } else if (ids == USBVidPid{0x1D5C, 0x5801}) {
        SetNodeLocationIDsC16Helper(board, tree, parent->m_locationID);
    } else if (ids == USBVidPid{0x1B73, 0x1100}) {
        SetNodeLocationIDsTBHelper(board, tree, parent->m_locationID);
    }
    return true;
}

void Parser_bd::SetNodeLocationIDsTBHelper(data::bd& board, const IUSBTreeLookup& tree, LocationID location) {
    const auto root = tree.FindRootNodeContainingLocationID(location);
    if (!root || root->m_hostControllerType != HostControllerType::Thunderbolt) return;
    const auto controllers = tree.GetUSBNodeChildEntries(root);
    for (std::size_t i = 0; IsUsableIndex(board, i); ++i) {
        for (const auto& controller : controllers) {
            // Only Root nodes carry a number to match a controller with.
            if (controller->m_vidPid.m_productID != board.m_nodes[i].m_rootIndex) continue;
            Visits visits(board.m_nodes.size());
            SetNodeLocationIDs(board, i, controller->m_locationID, PortType::USB2, visits);
        }
    }
}

void Parser_bd::SetNodeLocationIDsC16Helper(data::bd& board, const IUSBTreeLookup& tree, LocationID location) {
    const auto root = tree.FindRootNodeContainingLocationID(location);
    if (!root || root->m_hostControllerType != HostControllerType::Thunderbolt) return;
    const auto controllers = tree.GetUSBNodeChildEntries(root);
    for (std::size_t i = 0; IsUsableIndex(board, i); ++i) {
        if (board.m_nodes[i].m_type != NodeType::Hub) continue;
        for (const auto& controller : controllers) {
            for (const auto& chip : tree.GetUSBNodeChildEntries(controller)) {
                if (chip->GetRV4C16SerialIndexPair().second != board.m_nodes[i].m_id) continue;
                Visits visits(board.m_nodes.size());
                SetNodeLocationIDs(board, i, chip->m_locationID,
                                   chip->m_usb3CompanionLocationID == InvalidLocationID ? PortType::USB3
                                                                                         : PortType::USB2,
                                   visits);
            }
        }
    }
}

}  // namespace qdrm::api::parser
