/*
 * Answers questions about the map of a hub's board, a list of top-level nodes with child nodes
 * below them, where a node can carry a USB2 and a USB3 location. Port and location lookups share
 * one search that looks only at the children of top-level nodes and takes the first match, so the
 * order of the nodes matters. The host and root lookups start from the first control port instead.
 * The list of root locations also asks the current USB tree whether a chip sits inside another
 * hub.
 */
#include "qdrmapi/data/bd.h"

#include <algorithm>
#include <array>
#include <strings.h>
#include <tuple>
#include <utility>

#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api::data {

namespace {

// The maker's vendor id: a chip whose parent is one of its hubs sits inside that hub.
constexpr std::uint16_t MakerVendorID = 0xCA3B;

using NodeType = bd::NodeType;

// The first child of a top-level node, in order and one level down, that matches.
template <typename Nodes, typename Match>
auto FindChild(Nodes& topLevel, Match match) -> decltype(&topLevel.front()) {
    // Top-level nodes themselves are never passed to the match, nor are grandchildren.
    for (auto& top : topLevel) {
        for (auto& child : top.m_ports) {
            if (match(child)) return &child;
        }
    }
    return nullptr;
}

// Port 0 stands for the control port, whatever id that node has. One template serves const and
// mutable node lists, as the pointer type follows from the list.
template <typename Nodes>
auto FindChildByPort(Nodes& topLevel, int port) {
    return FindChild(topLevel, [port](const bd::Node& child) {
        if (port == 0 && child.m_type == NodeType::ControlPort) return true;
        return child.m_type == NodeType::Port && child.m_id == port;
    });
}

template <typename Nodes>
auto FindChildByLocation(Nodes& topLevel, LocationID location) {
    // Unmapped nodes carry no location, so "none" must not match them.
    return FindChild(topLevel, [location](const bd::Node& child) {
        return location != InvalidLocationID &&
               (child.m_locationID2 == location || child.m_locationID3 == location);
    });
}

// The lookups leave the caller's pointer alone when nothing is found.
template <typename NodePointer>
bool SetWhenFound(NodePointer& node, NodePointer found) {
    if (found) node = found;
    return found != nullptr;
}

const bd::Node* FirstControlPortChild(const bd::Node& node) {
    for (const auto& child : node.m_ports) {
        if (child.m_type == NodeType::ControlPort) return &child;
    }
    return nullptr;
}

// The first top-level node that is the control port, or a hub chip whose
// control-port child is mapped; null when there is none.
const bd::Node* FirstControlPortHolder(const std::vector<bd::Node>& nodes) {
    for (const auto& top : nodes) {
        if (top.m_type == NodeType::ControlPort) return &top;
        if (bd::IsHubKind(top.m_type) && top.GetHostPortLocationID() != InvalidLocationID) return &top;
    }
    return nullptr;
}

// True when the location, or one of its ancestors that still has a hop, is listed.
bool IsParentInList(const std::vector<LocationID>& locations, LocationID location) {
    auto listed = [&locations](LocationID l) {
        return std::find(locations.begin(), locations.end(), l) != locations.end();
    };
    // Testing the location itself first also keeps duplicates out of the list.
    if (listed(location)) return true;
    for (LocationID parent = GetParentLocationID(location); HasFirstHop(parent);
         parent = GetParentLocationID(parent)) {
        if (listed(parent)) return true;
    }
    return false;
}

}  // namespace

bd::NodeType bd::NodeTypeFromName(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, NodeType>, 10> names = {{
        {"Unused Port", NodeType::UnusedPort},
        {"Hub", NodeType::Hub},
        {"Optional Hub", NodeType::OptionalHub},
        {"Turbo Hub", NodeType::TurboHub},
        {"USB3 Hub", NodeType::USB3Hub},
        {"Port", NodeType::Port},
        {"Control Port", NodeType::ControlPort},
        {"Expansion port", NodeType::ExpansionPort},
        {"Root", NodeType::Root},
        {"DMC Port", NodeType::DMCPort},
    }};
    for (const auto& [text, type] : names) {
        // The lengths are compared first because the views need not be terminated and a prefix
        // must not match: "PORT" gives Port, while "Port 1" gives Unrecognised.
        if (text.size() == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) return type;
    }
    return NodeType::Unrecognised;
}

// Root counts as a hub, but expansion and DMC ports do not. A new node type is no hub until it is
// added here.
bool bd::IsHubKind(NodeType type) {
    switch (type) {
        case NodeType::Hub:
        case NodeType::OptionalHub:
        case NodeType::TurboHub:
        case NodeType::USB3Hub:
        case NodeType::Root:
            return true;
        default:
            return false;
    }
}

// Looks only at direct children and reports the USB2 location. The result is also invalid when the
// first control-port child exists but is unmapped.
LocationID bd::Node::GetHostPortLocationID() const {
    const Node* control = FirstControlPortChild(*this);
    return control ? control->m_locationID2 : InvalidLocationID;
}

bool operator==(const bd::Node& a, const bd::Node& b) {
    auto fields = [](const bd::Node& n) {
        // Comparing m_ports calls this operator for the children, so whole subtrees are compared,
        // in order.
        return std::tie(n.m_type, n.m_id, n.m_usbPortID, n.m_locationID2, n.m_locationID3, n.m_ports);
    };
    return fields(a) == fields(b);
}

// A record without ports counts as not filled in, even when it is marked valid.
bool bd::IsValid() const { return m_valid && m_portCount != 0; }

bool operator==(const bd& a, const bd& b) {
    auto fields = [](const bd& r) {
        // m_valid is not compared, so a valid and an invalid record with the same contents are
        // equal.
        return std::tie(r.m_isUSB3, r.m_portCount, r.m_sync, r.m_temperatureMonitoring, r.m_externalPSU,
                        r.m_nodeCount, r.m_nodes);
    };
    return fields(a) == fields(b);
}

bool bd::GetNodeByPortID(const Node*& node, int port) const { return SetWhenFound(node, FindChildByPort(m_nodes, port)); }

bool bd::GetNodeByPortID(Node*& node, int port) { return SetWhenFound(node, FindChildByPort(m_nodes, port)); }

bool bd::GetNodeByLocationID(const Node*& node, LocationID location) const {
    return SetWhenFound(node, FindChildByLocation(m_nodes, location));
}

bool bd::GetNodeByLocationID(Node*& node, LocationID location) {
    return SetWhenFound(node, FindChildByLocation(m_nodes, location));
}

LocationID bd::GetLocationIDForPortNumber(int port, PortType type) const {
    const Node* node = nullptr;
    if (!GetNodeByPortID(node, port)) return InvalidLocationID;
    return type == PortType::USB3 ? node->m_locationID3 : node->m_locationID2;
}

std::uint64_t bd::GetLocationIDPairForPortNumber(int port) const {
    const Node* node = nullptr;
    // A missing port gives all bits set, so both halves read 0xFFFFFFFF.
    if (!GetNodeByPortID(node, port)) return ~std::uint64_t{0};
    // USB2 goes into the lower half and USB3 into the upper: 0x14100000 and 0x00200000 give
    // 0x0020000014100000. Widening before the shift keeps the upper half from being lost.
    return std::uint64_t{node->m_locationID2} | (std::uint64_t{node->m_locationID3} << 32);
}

bool bd::GetPortNumberForLocationID(int& port, LocationID location) const {
    const Node* node = nullptr;
    // Only the first node at the location is looked at. If it is a control port or a hub, the
    // answer is false and the caller's port stays as it was.
    if (!GetNodeByLocationID(node, location) || node->m_type != NodeType::Port) return false;
    port = node->m_id;
    return true;
}

LocationID bd::GetHostPortLocationID() const {
    const Node* holder = FirstControlPortHolder(m_nodes);
    if (!holder) return InvalidLocationID;
    // A control port at the top level carries the location itself; a hub chip hands over that of
    // its control-port child.
    return holder->m_type == NodeType::ControlPort ? holder->m_locationID2 : holder->GetHostPortLocationID();
}

// Differs from the host port location when a hub chip holds the control port: the result is then
// the location of a chip, not of the port on it.
LocationID bd::GetRootLocationID() const {
    const Node* holder = FirstControlPortHolder(m_nodes);
    if (!holder) return InvalidLocationID;
    if (holder->m_type == NodeType::ControlPort) return holder->m_locationID2;
    // A chip wired into a port of another chip: the outer chip faces the computer.
    for (const auto& outer : m_nodes) {
        if (!IsHubKind(outer.m_type)) continue;
        const bool holdsChip = std::any_of(outer.m_ports.begin(), outer.m_ports.end(), [holder](const Node& child) {
            // The inner chip appears twice, as a top-level node and as a child of the outer chip,
            // and the shared USB2 location links the two.
            return child.m_locationID2 == holder->m_locationID2;
        });
        if (holdsChip) return outer.m_locationID2;
    }
    return holder->m_locationID2;
}

// Appends to the list without clearing it, and entries the caller already had count as listed.
// Without a USB tree the check for an enclosing hub is skipped and the chips are judged by their
// locations alone.
void bd::GetRootLocationIDList(std::vector<LocationID>& locations) const {
    const auto tree = IUSBTreeLookup::Current();
    for (const auto& top : m_nodes) {
        if (!IsHubKind(top.m_type)) continue;
        const LocationID parentLocation = GetParentLocationID(top.m_locationID2);
        if (tree && parentLocation != InvalidLocationID) {
            const auto parent = tree->FindNodeByLocationID(parentLocation);
            if (parent && parent->m_vidPid.m_vendorID == MakerVendorID) continue;
        }
        // USB2 and USB3 are tested separately, so one chip can add two entries.
        for (const LocationID location : {top.m_locationID2, top.m_locationID3}) {
            if (location != InvalidLocationID && !IsParentInList(locations, location)) locations.push_back(location);
        }
    }
}

}  // namespace qdrm::api::data
