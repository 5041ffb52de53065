// Post-processing of a scan: texts made printable, every USB 2 hub paired with its
// USB 3 twin (by container id, else by serial number) and the USB 2 nodes below it
// given their USB 3 locations, the main Brisolt hub node patched, and the table of
// host controllers whose version and speed their PCI ids fix.
#include <algorithm>

#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// The two limits adjoin, so every version falls on exactly one side: 0x0210 counts as USB 2, as
// does anything older, and 0x0310 as USB 3.
constexpr std::uint16_t kUSB2Highest = 0x02FF;
constexpr std::uint16_t kUSB3 = 0x0300;

// Writes each NUL as a backslash and a zero digit, since text printed through c_str() would end at
// it. For "a", NUL, "b" the replacement at index 1 gives four characters, and the search resumes
// at index 3, behind the inserted pair.
void ReplaceNULs(std::string& text) {
    for (auto at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 2)) text.replace(at, 1, "\\0");
}

void GetAllUSB2ContainerIDs(std::map<std::string, USBTree::NodePtr, std::less<>>& map, const USBTree::NodeList& nodes) {
    for (const auto& node : nodes) {
        std::string containerID;
        if (node->m_isHub && node->m_usbVersion.m_version <= kUSB2Highest && node->GetContainerID(containerID)) {
            // Two USB 2 hubs with one id are not paired by it.
            const auto [entry, inserted] = map.emplace(containerID, node);
            // The entry is emptied, not erased, so that a third hub with the same id still finds
            // it taken and is not paired either.
            if (!inserted) entry->second.reset();
        }
        GetAllUSB2ContainerIDs(map, node->m_children);
    }
}

void MapAllUSB3NodesToUSB2ContainerIDs(const std::map<std::string, USBTree::NodePtr, std::less<>>& map,
                                       const USBTree::NodeList& nodes) {
    for (const auto& node : nodes) {
        // Skips the whole subtree, not just this node.
        if (!node->m_isHub) continue;
        std::string containerID;
        if (node->m_usbVersion.m_version >= kUSB3 && node->GetContainerID(containerID)) {
            const auto found = map.find(containerID);
            if (found != map.end() && found->second) {
                const USBNode& usb2 = *found->second;
                QDRM_LOG_INFO("ContainerID %s mapped: USB3 %08x -> USB2 %08x", PrintableText(containerID).c_str(),
                              node->m_locationID, usb2.m_locationID);
                // This hub chip names only its USB 2 half.
                if (node->m_vidPid == USBVidPid{0x0424, 0x7206} && usb2.m_vidPid == USBVidPid{0x0424, 0x4206}) {
                    node->m_manufacturer = usb2.m_manufacturer;
                    node->m_description = usb2.m_description;
                }
                USBTree::AssignUSB3LocationIDsToUSB2Tree(found->second, node->m_locationID);
            }
        }
        MapAllUSB3NodesToUSB2ContainerIDs(map, node->m_children);
    }
}

// The port number of the location's last hop.
std::uint32_t OwnPort(LocationID location) {
    // Each hop takes four bits below the top byte, the first hop uppermost. At depth 2, 0x14320000
    // is shifted right by 16 and gives port 2. Depth 0 is handled apart because a shift of 24
    // would read bits of the top byte as a port.
    const int depth = GetLocationIDDepth(location);
    return depth == 0 ? 0 : (location >> (24 - 4 * depth)) & 0xFu;
}

// Removes entries from this one list and not from deeper levels. The node lives on as long as
// another shared pointer holds it.
void EraseByLocation(USBTree::NodeList& nodes, LocationID location) {
    std::erase_if(nodes, [location](const USBTree::NodePtr& node) { return node->m_locationID == location; });
}

}  // namespace

// The order matters. Texts are cleaned before serial numbers are compared, and the container id
// pass goes first because the serial number pass leaves nodes alone that already have a companion.
void USBTree::CommonPostProcess(USBTreeDiscoveryData& data, const NodeList& roots) {
    FixManufacturerAndNames(roots);
    MatchUSB3andUSB2ByContainerID(data, roots);
    MatchUSB3andUSB2BySerialNumber(data, roots);
}

void USBTree::FixManufacturerAndNames(const NodeList& nodes) {
    for (const NodePtr& node : nodes) {
        ReplaceNULs(node->m_manufacturer);
        ReplaceNULs(node->m_description);
        ReplaceNULs(node->m_serialNumber);
        FixManufacturerAndNames(node->m_children);
    }
}

// The map is complete before the second walk starts, so a pair is found whichever half comes first
// in the tree.
void USBTree::MatchUSB3andUSB2ByContainerID(USBTreeDiscoveryData& /*data*/, const NodeList& roots) {
    ContainerIDMap map;
    GetAllUSB2ContainerIDs(map, roots);
    for (const auto& [containerID, node] : map)
        if (node) QDRM_LOG_INFO("USB2 ContainerID @ %08x = %s", node->m_locationID, PrintableText(containerID).c_str());
    MapAllUSB3NodesToUSB2ContainerIDs(map, roots);
}

// Only nodes without a companion are tried, which keeps pairs made by container id and locations
// handed down from a hub matched further up. The USB 3 half is sought in all of the data's roots,
// even when `nodes` is only a part of them.
void USBTree::MatchUSB3andUSB2BySerialNumber(USBTreeDiscoveryData& data, const NodeList& nodes) {
    for (const NodePtr& node : nodes) {
        if (node->m_usbVersion.m_version <= kUSB2Highest && node->m_usb3CompanionLocationID == InvalidLocationID &&
            !node->m_serialNumber.empty() && node->m_serialNumber != "000000" &&
            node->m_locationID != InvalidLocationID &&
            (node->m_manufacturer == "quendarium" || node->m_vidPid.m_vendorID == 0x0424)) {
            if (const NodePtr usb3 = FindNodeBySerialNumberAndMinUSBVersion(node->m_serialNumber, data.m_rootNodes, kUSB3))
                AssignUSB3LocationIDsToUSB2Tree(node, usb3->m_locationID);
        }
        // Comes after the assignment above, so children that just received a companion are not
        // matched again.
        MatchUSB3andUSB2BySerialNumber(data, node->m_children);
    }
}

// Both halves of a hub can carry the same serial number, so the version has to decide: a USB 2
// node with the right serial is passed over, and the search goes on below it.
USBTree::NodePtr USBTree::FindNodeBySerialNumberAndMinUSBVersion(std::string_view serial, const NodeList& nodes,
                                                                 std::uint16_t minimumVersion) {
    for (const NodePtr& node : nodes) {
        if (node->m_serialNumber == serial && node->m_usbVersion.m_version >= minimumVersion) return node;
        if (NodePtr found = FindNodeBySerialNumberAndMinUSBVersion(serial, node->m_children, minimumVersion))
            return found;
    }
    return USBNode::Null;
}

// Derives the USB 3 locations of a whole USB 2 subtree from that of its top hub, on the basis that
// a port has the same number on both halves. A child whose companion would be too deep is left
// without one.
void USBTree::AssignUSB3LocationIDsToUSB2Tree(const NodePtr& node, LocationID usb3Location) {
    const int depth = GetLocationIDDepth(usb3Location);
    // At depth 6 all six hop positions are used, and the shift below would become negative.
    if (usb3Location == InvalidLocationID || depth >= 6) return;
    node->m_usb3CompanionLocationID = usb3Location;
    for (const NodePtr& child : node->m_children) {
        // A serial function has no USB 3 half, nor has anything below it.
        if (!child->GetVirtualSerialPort().empty()) continue;
        if (child->m_locationID == InvalidLocationID || !HasFirstHop(child->m_locationID)) continue;
        // Puts the child's port into the first free hop position. With the hub's USB 3 half at
        // 0x14300000 (depth 1) and a child on port 2, 2 is shifted left by 16 and the companion is
        // 0x14320000.
        const LocationID companion = usb3Location | (OwnPort(child->m_locationID) << (20 - 4 * depth));
        AssignUSB3LocationIDsToUSB2Tree(child, companion);
    }
}

// Gives `root` the name of the main hub and moves that hub, with its USB 3 twin if known, directly
// below it. The search changes nothing, so without a match the tree stays as it was. The twin is
// found through the companion location, so the pairing passes must have run before.
void USBTree::PatchMainBrisoltHubNode(const NodePtr& root, const USBTreeDiscoveryData& data) {
    NodePtr identity;
    NodePtr hub;
    for (const NodePtr& controller : root->m_children) {
        for (const NodePtr& candidate : controller->m_children) {
            if (candidate->m_manufacturer != "quendarium") continue;
            const std::string& text = candidate->m_description;
            // The description must hold a bracket with a dash inside. In "Hub [AB12-3]" the
            // bracket opens at 4, the dash is at 9 and the closing bracket at 11, so the serial is
            // the four characters "AB12".
            const auto open = text.find('[');
            const auto close = open == std::string::npos ? std::string::npos : text.find(']', open + 1);
            if (close == std::string::npos) continue;
            const auto dash = text.find('-', open + 1);
            if (dash == std::string::npos || dash > close) continue;
            const std::string serial = text.substr(open + 1, dash - open - 1);
            // The arguments limit the search to leaves that have a virtual serial port, so a hub
            // with the same serial is not taken.
            const NodePtr control =
                USBTreeDiscoveryData::FindNodeBySerialNumberHelper(serial, data.m_rootNodes, false, true);
            if (!control || control->m_vidPid != kSerialBridge) continue;
            // The hub is not named directly; it is whatever node sits one hop above the serial
            // bridge.
            hub = USBTreeDiscoveryData::FindNodeByLocationIDHelper(GetParentLocationID(control->m_locationID),
                                                                  data.m_rootNodes);
            if (!hub) continue;
            identity = candidate;
            break;
        }
        if (identity) break;
    }
    // Testing `identity` is enough, since it is set only after `hub` was found.
    if (!identity) return;

    root->m_manufacturer = identity->m_manufacturer;
    root->m_description = qdrm::trim(identity->m_description.substr(0, identity->m_description.find('[')));
    // Used only after the loops have ended, because adding to the root's children while they are
    // being iterated would invalidate the iteration. Location ids do not change with the move, so
    // a parent is still computed from the node's old place on the bus.
    const auto moveUnderRoot = [&](const NodePtr& node) {
        const NodePtr parent =
            USBTreeDiscoveryData::FindNodeByLocationIDHelper(GetParentLocationID(node->m_locationID), data.m_rootNodes);
        // Without a known parent the node stays where it is, which avoids listing it twice.
        if (!parent) return;
        EraseByLocation(parent->m_children, node->m_locationID);
        root->m_children.push_back(node);
    };
    moveUnderRoot(hub);
    if (hub->m_usb3CompanionLocationID == InvalidLocationID) return;
    if (const NodePtr usb3 =
            USBTreeDiscoveryData::FindNodeByLocationIDHelper(hub->m_usb3CompanionLocationID, data.m_rootNodes))
        moveUnderRoot(usb3);
}

// Overwrites version and speed for host controllers found in the tables. Any other vendor, or a
// product that no row covers, leaves the node as it is.
void USBTree::UpdateHardwareConnectedSpeed(USBNode& node) {
    struct Row {
        std::uint16_t m_first;
        std::uint16_t m_last;
        std::uint16_t m_version;
        USBSpeed m_speed;
        std::uint32_t m_memoryLimit;  // 0: unchanged
    };
    // High is given in Mbit/s and the others in Gbit/s, so the first number alone does not rank
    // two speeds.
    constexpr USBSpeed High{480, 2};
    constexpr USBSpeed Gbps5{5, 3};
    constexpr USBSpeed Gbps10{10, 3};
    constexpr USBSpeed Gbps20{20, 3};
    constexpr USBSpeed Gbps40{40, 3};
    constexpr std::uint32_t OneMiB = 0x100000;
    static const Row realtek[] = {{0x400F, 0x400F, 0x0200, High, 0}};
    // The first fitting row wins, so single products must stand before the ranges that contain
    // them and the catch-all last. 0x2142 gets 0x0310 from its own row, although the range 0x2100
    // to 0x21FF would give 0x0210.
    static const Row asmedia[] = {
        {0x2142, 0x2142, 0x0310, Gbps10, OneMiB}, {0x1074, 0x1074, 0x0320, Gbps5, 0},
        {0x1153, 0x1153, 0x0320, Gbps5, 0},       {0x1156, 0x1156, 0x0320, Gbps5, 0},
        {0x225C, 0x225C, 0x0320, Gbps5, 0},       {0x3042, 0x3042, 0x0320, Gbps5, 0},
        {0x1352, 0x1352, 0x0320, Gbps10, 0},      {0x235C, 0x235C, 0x0320, Gbps10, 0},
        {0x2362, 0x2362, 0x0320, Gbps10, 0},      {0x3142, 0x3142, 0x0320, Gbps10, 0},
        {0x2364, 0x2364, 0x0320, Gbps20, 0},      {0x2000, 0x20FF, 0x0200, High, 0},
        {0x2100, 0x21FF, 0x0210, High, 0},        {0x3100, 0x31FF, 0x0310, Gbps10, 0},
        {0x3200, 0x32FF, 0x0320, Gbps20, 0},      {0x4000, 0x40FF, 0x0400, Gbps40, 0},
        {0x0000, 0xFFFF, 0x0300, Gbps5, 0}};
    static const Row fresco[] = {{0x1100, 0x1100, 0x0300, Gbps5, OneMiB}};
    static const Row subsystem[] = {{0x0000, 0xFFFF, 0x0300, Gbps5, OneMiB}};
    // There is no catch-all here, so an unlisted product of this vendor keeps its values.
    static const Row intel[] = {
        {0x9C26, 0x9C26, 0x0210, High, 0},   {0x15D4, 0x15D4, 0x0300, Gbps5, 0},  {0x15E9, 0x15E9, 0x0300, Gbps5, 0},
        {0x15EC, 0x15EC, 0x0300, Gbps5, 0},  {0x15F0, 0x15F0, 0x0300, Gbps5, 0},  {0x9D2F, 0x9D2F, 0x0300, Gbps5, 0},
        {0xA1AF, 0xA1AF, 0x0300, Gbps5, 0},  {0xA2AF, 0xA2AF, 0x0300, Gbps5, 0},  {0x02ED, 0x02ED, 0x0310, Gbps10, 0},
        {0x34ED, 0x34ED, 0x0310, Gbps10, 0}, {0x8A13, 0x8A13, 0x0310, Gbps10, 0}, {0x9DED, 0x9DED, 0x0310, Gbps10, 0},
        {0xA36D, 0xA36D, 0x0310, Gbps10, 0}, {0x1138, 0x1138, 0x0320, Gbps10, 0}, {0x43ED, 0x43ED, 0x0320, Gbps10, 0},
        {0x51ED, 0x51ED, 0x0320, Gbps10, 0}, {0xA0ED, 0xA0ED, 0x0320, Gbps10, 0}, {0x7AE0, 0x7AE0, 0x0320, Gbps20, 0}};

    std::span<const Row> rows;
    switch (node.m_vidPid.m_vendorID) {
        case 0x12D8: rows = realtek; break;
        case 0x1B21: rows = asmedia; break;
        case 0x1B73: rows = fresco; break;
        case 0xCA3B: rows = subsystem; break;
        case 0x8086: rows = intel; break;
        default: return;
    }
    const std::uint16_t product = node.m_vidPid.m_productID;
    for (const Row& row : rows) {
        // Both ends of a range belong to it.
        if (product < row.m_first || product > row.m_last) continue;
        node.m_usbVersion = {row.m_version};
        node.m_speed = row.m_speed;
        if (row.m_memoryLimit != 0) node.m_endpointMemoryLimit = row.m_memoryLimit;
        return;
    }
}

}  // namespace qdrm::api
