// Brisolt hubs reach the computer over Thunderbolt: each becomes one root node of type
// Thunderbolt with the USB controllers inside it as children, found before the general
// host-controller walk (which then skips them).
#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "RegistryRead.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"

namespace qdrm::api {

namespace {

using registry::Read;
using registry::RegistryEntryPtr;

constexpr std::uint16_t kIntelVendorID = 0x8086;
constexpr std::uint16_t kSubsystemVendorID = 0xCA3B;
// Product ids accepted for the hub's own bridge. ModelOf looks up speed and version separately, so
// a new id has to be considered in both places.
constexpr std::uint16_t kBrisoltControllers[] = {0x0B26, 0x1136, 0x1513, 0x156D, 0x1578, 0x15D3,
                                                 0x15E9, 0x15EC, 0x15F0, 0x461E, 0x5786};

// "pci8086,15d3" into its two numbers.
bool ParsePCIName(const std::string& text, USBVidPid& ids) {
    unsigned short vendor = 0;
    unsigned short product = 0;
    // Both numbers must be read. "pciclass,060400" fills only the first, since the c counts as a
    // hex digit and an l follows where the comma is due, so it is refused and ids stays unchanged.
    if (std::sscanf(text.c_str(), "pci%hx,%hx", &vendor, &product) != 2) return false;
    ids = {vendor, product};
    return true;
}

struct ThunderboltModel {
    USBSpeed m_speed;
    std::uint16_t m_usbVersion;
    bool m_renumber;  // internal controllers reporting subsystem id 1 are numbered in walk order
};

// An id without a case gives a value-initialised model: version 0 and no renumbering. That
// includes 0x15E9, 0x15EC and 0x15F0, which are accepted as hub bridges.
ThunderboltModel ModelOf(USBVidPid ids) {
    if (ids.m_vendorID != kIntelVendorID) return {};
    switch (ids.m_productID) {
        case 0x0B26:
        case 0x1136:
        case 0x1578:
        case 0x15D3:
        case 0x461E: return {{40, 3}, 0x0300, false};
        case 0x1513:
        case 0x156D: return {{20, 3}, 0x0200, true};
        case 0x5786: return {{40, 3}, 0x0400, false};
        default: return {};
    }
}

}  // namespace

// Matches by shape first: the entry's first child must be an IOPP port, and that port's first
// child a pci-bridge. The ids come from this inner bridge, not from the entry passed in, and are
// written only on success.
bool IsQuendariumThunderboltController(const RegistryEntryPtr& entry, USBVidPid& ids) {
    const RegistryEntryPtr port = registry::FirstChild(entry);
    if (!port || port->Name() != "IOPP") return false;
    const RegistryEntryPtr bridge = registry::FirstChild(port);
    if (!bridge || bridge->Name() != "pci-bridge") return false;
    // A tunnelled bridge belongs to a Thunderbolt device further out, not to the hub.
    std::uint64_t tunnel = 0;
    if (Read(tunnel, bridge, "Tunnel Endpoint GUID")) return false;
    core_foundation::StringList compatible;
    // The result is not checked, because a missing property leaves the list empty and the function
    // then returns false.
    Read(compatible, bridge, "compatible");
    for (const std::string& text : compatible) {
        USBVidPid found;
        if (!ParsePCIName(text, found) || found.m_vendorID != kIntelVendorID) continue;
        if (std::find(std::begin(kBrisoltControllers), std::end(kBrisoltControllers), found.m_productID) ==
            std::end(kBrisoltControllers))
            continue;
        ids = found;
        return true;
    }
    return false;
}

// Takes the first compatible name with the subsystem vendor id. The list may also hold names with
// other vendors, which are passed over.
bool GetQuendariumSubsystemVidPid(USBVidPid& ids, const RegistryEntryPtr& entry) {
    core_foundation::StringList compatible;
    Read(compatible, entry, "compatible");
    for (const std::string& text : compatible) {
        USBVidPid found;
        if (ParsePCIName(text, found) && found.m_vendorID == kSubsystemVendorID) {
            ids = found;
            return true;
        }
    }
    return false;
}

// Tests every pci-bridge in the registry and builds a root node for each match. The node is filled
// in stages, and a stage that finds nothing leaves the values set before it.
void USBTree::DiscoverThunderboltDevicesViaIORegistry(const std::shared_ptr<USBTreeDiscoveryData>& data) {
    if (!m_platform.m_registry) return;
    const core_foundation::registry_entry root(m_platform.m_registry->Root());
    for (core_foundation::ioservicename_iterator it(root, "pci-bridge"); it; ++it) {
        StartUSBTreeScanTimeout();
        const RegistryEntryPtr& bridge = it->get();
        USBVidPid ids;
        if (!IsQuendariumThunderboltController(bridge, ids)) continue;

        auto hub = std::make_shared<USBNode>();
        // Added before its controllers are known, so a hub in which none is found still appears as
        // a root, without a location of its own.
        data->m_rootNodes.push_back(hub);
        hub->m_discoveryData = data;
        hub->m_vidPid = ids;
        hub->m_manufacturer = "quendarium";
        hub->m_description = "Brisolt";
        hub->m_isHub = true;
        hub->m_hostControllerType = HostControllerType::Thunderbolt;
        hub->m_devicePath = registry::Path(bridge);
        const ThunderboltModel model = ModelOf(ids);
        hub->m_speed = model.m_speed;
        hub->m_usbVersion = {model.m_usbVersion};
        // Starts again for each hub, so the numbers given to renumbered controllers are unique
        // only within one hub.
        int counter = 1;
        UpdateHardwareConnectedSpeed(*hub);
        IterateThunderboltNodes(data, *hub, bridge, model.m_renumber, counter, 0);
        if (hub->m_children.empty()) continue;

        // The bridge brings no USB location, so the hub borrows the lowest one among its
        // controllers: 0x14200000 and 0x15200000 give 0x14200000. The check for empty children
        // above makes it valid to dereference the result.
        hub->m_locationID = (*std::min_element(hub->m_children.begin(), hub->m_children.end(), [](auto& a, auto& b) {
                                return a->m_locationID < b->m_locationID;
                            }))->m_locationID;
        NodePtr control;
        // Besides finding the control node, the helper writes its serial number into the hub. The
        // search ends at the first controller that has one.
        for (const NodePtr& controller : hub->m_children)
            if ((control = FindMainBrisoltHubNodeHelper(controller->m_children, hub->m_serialNumber))) break;
        if (!control) continue;
        // The names are taken over only when the device reports the expected manufacturer, in any
        // letter case; otherwise the defaults set above remain.
        if (strcasecmp(control->m_manufacturer.c_str(), "quendarium") == 0) {
            hub->m_description = control->m_description;
            hub->m_manufacturer = control->m_manufacturer;
        }
        char id[24];
        // Built from the control node's location, not the hub's borrowed one. A hub without a
        // control node gets no id here.
        std::snprintf(id, sizeof id, "RV3-%08x", control->m_locationID);
        hub->m_hostControllerHardwareID = id;
    }
}

// Goes down from the bridge until it meets a USB controller and leaves everything below that to
// ProcessRootThunderboltNode.
void USBTree::IterateThunderboltNodes(const std::shared_ptr<USBTreeDiscoveryData>& data, USBNode& root,
                                      const RegistryEntryPtr& entry, bool renumber, int& counter, int depth) {
    // The limit stops only at ports named IOPP; entries with other names are followed at any
    // depth. The walk starts with depth 0 at the bridge.
    if (entry->Name() == "IOPP" && depth >= 5) return;
    for (const RegistryEntryPtr& child : entry->Children(registry::kServicePlane)) {
        StartUSBTreeScanTimeout();
        std::string ioClass;
        if (Read(ioClass, child, "IOClass") && (ioClass == "AppleUSBXHCIFL1100" || ioClass == "AppleASMediaUSBXHCI"))
            ProcessRootThunderboltNode(data, root.m_children, child, entry, renumber, counter, depth + 1);
        else
            IterateThunderboltNodes(data, root, child, renumber, counter, depth + 1);
    }
}

// The parent is the entry directly above the controller, and the PCI ids are read from there.
// Without a locationID no node is created, and nothing below the controller is walked.
void USBTree::ProcessRootThunderboltNode(const std::shared_ptr<USBTreeDiscoveryData>& data, NodeList& children,
                                         const RegistryEntryPtr& controller, const RegistryEntryPtr& parent,
                                         bool renumber, int& counter, int depth) {
    const std::string name = controller->Name();
    std::uint32_t location = 0;
    if (!Read(location, controller, "locationID")) return;

    auto node = std::make_shared<USBNode>();
    children.push_back(node);
    node->m_discoveryData = data;
    node->m_locationID = location;
    node->m_devicePath = registry::Path(controller);
    node->m_parentRegistryPath = node->m_devicePath;
    if (name == "AppleASMediaUSBXHCI") {
        node->m_manufacturer = "ASMedia";
        node->m_description = "xHCI Host Controller";
        node->m_speed = {10, 3};
        node->m_usbVersion = {0x0320};
        ParsePCIName(parent->Name(), node->m_vidPid);
        // This branch enters its own location as expected, while the other relies on the count
        // made from the PCI notification. Doing both for one controller would count it twice.
        data->m_expectedNodes[location] = 1;
    } else {
        // The service core counts these controllers itself from its PCI notifications.
        node->m_manufacturer = "Fresco Logic";
        node->m_description = "FL1100";
        node->m_speed = USBDeviceSpeedSuper;
        node->m_usbVersion = {0x0300};
    }
    node->m_isHub = true;
    node->m_hostControllerType = HostControllerType::XHCI;
    if (USBVidPid ids; GetQuendariumSubsystemVidPid(ids, parent)) {
        // Subsystem ids replace those parsed from the parent's name.
        node->m_vidPid = ids;
        // Controllers that all report product 1 would look the same. With renumbering, the first
        // keeps 1 and the second becomes 2, because counter is shared by reference across the
        // whole hub.
        if (ids.m_productID == 1 && renumber) node->m_vidPid.m_productID = static_cast<std::uint16_t>(counter++);
    }
    char id[96];
    // The name is cut at 80 characters; with the dash, eight hex digits and the terminating zero
    // that makes at most 90, so the location is never cut off.
    std::snprintf(id, sizeof id, "%.80s-%08x", name.c_str(), location);
    node->m_hostControllerHardwareID = id;

    UpdateHardwareConnectedSpeed(*node);
    bool appleFix = false;  // controllers are never re-enumerated
    IterateUSBNodes(data, *node, node->m_children, controller, depth + 1, appleFix);
    DebugPrintNewNode(*node);
}

// Searches depth first and tests a node before its children. The serial is written only on a
// match, so a failed search leaves the caller's value as it was.
USBTree::NodePtr USBTree::FindMainBrisoltHubNodeHelper(const NodeList& nodes, std::string& serial) {
    for (const NodePtr& node : nodes) {
        if (node->m_vidPid == kSerialBridge) {
            serial = node->m_serialNumber;
            return node;
        }
        if (NodePtr found = FindMainBrisoltHubNodeHelper(node->m_children, serial)) return found;
    }
    return USBNode::Null;
}

// The nodes passed in are not tested themselves; the search starts with their children.
USBTree::NodePtr USBTree::FindMainBrisoltHubNode(const NodeList& nodes, std::string& serial) {
    for (const NodePtr& node : nodes)
        if (NodePtr found = FindMainBrisoltHubNodeHelper(node->m_children, serial)) return found;
    return USBNode::Null;
}

}  // namespace qdrm::api
