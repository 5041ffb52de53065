// One scan of the USB tree: the walk of the device registry for host controllers and
// the devices below them, then validation, post-processing and installation.
#include <cstdio>

#include "LogSections.h"
#include "RegistryRead.h"
#include "qdrmapi/usb/USBDescriptorStorage.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

using registry::Read;
using registry::RegistryEntryPtr;

constexpr std::uint8_t kHubClass = 9;
constexpr USBVidPid kBrisoltThunderbolt{0x8086, 0x5786};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The speed a root port's name names ("SSP01", "HS02", ...).
void SetSpeedFromPortName(USBNode& root, std::string_view port) {
    // The longer prefix is tested first, since "SSP01" also starts with "SS". A name with none of
    // these prefixes leaves the speed as it was.
    if (port.starts_with("SSP"))
        root.m_speed = USBDeviceSpeedSuperPlus;
    else if (port.starts_with("SS"))
        root.m_speed = USBDeviceSpeedSuper;
    else if (port.starts_with("HS"))
        root.m_speed = USBDeviceSpeedHigh;
    else if (port.starts_with("FS"))
        root.m_speed = USBDeviceSpeedFull;
    else if (port.starts_with("LS"))
        root.m_speed = USBDeviceSpeedLow;
}

}  // namespace

// ProcessUSBNode calls this after it has walked the devices below the node, so in the log the
// children appear before their hub. Texts the device supplies are appended as strings, and only
// short numbers go through the fixed buffer, so long names are not cut.
void DebugPrintNewNode(const USBNode& node) {
    if (!lib::logger::default_logger()) return;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "USBTree: Discovered %08X", node.m_locationID);
    std::string text = buffer;
    if (node.m_usb3CompanionLocationID != InvalidLocationID) {
        std::snprintf(buffer, sizeof buffer, " [%08X]", node.m_usb3CompanionLocationID);
        text += buffer;
    }
    std::string version;
    text += " (" + std::string(node.m_usbVersion.ToString(version, false)) + ")";
    std::snprintf(buffer, sizeof buffer, " [%04x:%04x]", node.m_vidPid.m_vendorID, node.m_vidPid.m_productID);
    text += buffer;
    text += " " + PrintableText(node.m_manufacturer) + " " + PrintableText(node.m_description);
    if (const std::string port = node.GetVirtualSerialPort(); !port.empty()) text += " on " + PrintableText(port);
    if (!node.m_serialNumber.empty()) text += " (" + PrintableText(node.m_serialNumber) + ")";
    QDRM_LOG_INFO("%s", text.c_str());
}

// Builds a whole new USBTreeDiscoveryData and hands it to OnTreeProcessed as the last step, so the
// walk does not write to the tree in use. An incomplete scan is handed on as well, and the result
// is true in all cases.
bool USBTree::Discover(USBTreeTriggerData& triggerData, boost::system::error_code& /*ec*/) {
    QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree::Discover");
    auto data = std::make_shared<USBTreeDiscoveryData>();
    {
        std::lock_guard lock(m_expectedNodesMutex);
        // A copy, because the walk adds the controllers to it and the lock should not be held for
        // the whole scan.
        data->m_expectedNodes = m_expectedNodes;
    }
    data->m_triggerData.Swap(triggerData);

    StartUSBTreeScanTimeout();
    // Goes first, because the registry walk skips controllers whose location is already among the
    // root nodes.
    DiscoverThunderboltDevicesViaIORegistry(data);
    StartUSBTreeScanTimeout();
    // Devices in the bad state are collected anew in each scan and then replace the former set. A
    // device that recovered thus drops out and is treated as new if it fails again.
    m_appleDevicesInBadStateNow.clear();
    DiscoverAllUSBNodes(data);
    m_appleDevicesInBadState.swap(m_appleDevicesInBadStateNow);

    // Missing devices lead to another scan as long as ShouldRescan allows it; a complete scan sets
    // the count back to 0.
    if (ValidateExpectedNodes(*data)) {
        m_rescanCount = 0;
    } else if (ShouldRescan()) {
        ++m_rescanCount;
        TriggerDiscover();
    }
    CommonPostProcess(*data, data->m_rootNodes);
    for (const NodePtr& root : data->m_rootNodes)
        if (root->m_vidPid == kBrisoltThunderbolt) PatchMainBrisoltHubNode(root, *data);
    OnTreeProcessed(data);
    return true;
}

void USBTree::DiscoverAllUSBNodes(const std::shared_ptr<USBTreeDiscoveryData>& data) {
    if (!m_platform.m_registry) return;
    DiscoverAllUSBNodesHelper(data, m_platform.m_registry->Root());
}

// Descends until it meets a USB controller and leaves what is below that to IterateUSBNodes. The
// entry above the controller stays at hand as entry, since PCI IDs and some names are read from
// it.
void USBTree::DiscoverAllUSBNodesHelper(const std::shared_ptr<USBTreeDiscoveryData>& data,
                                        const RegistryEntryPtr& entry) {
    if (!entry) return;
    for (const RegistryEntryPtr& child : entry->Children(registry::kServicePlane)) {
        std::uint32_t location = 0;
        if (!Read(location, child, "locationID")) {
            DiscoverAllUSBNodesHelper(data, child);
            continue;
        }
        // A root node keeps only the bus number in the top byte: 0x14200000 becomes 0x14000000. An
        // invalid ID is kept whole, so that it is still recognised as such.
        const LocationID rootLocation = location == InvalidLocationID ? location : (location & 0xFF000000u);
        // Controllers the Thunderbolt walk took, and a second controller on a bus already seen.
        if (rootLocation != InvalidLocationID &&
            (USBTreeDiscoveryData::FindNodeByLocationIDHelper(rootLocation, data->m_rootNodes) ||
             USBTreeDiscoveryData::FindNodeByLocationIDAndHostControllerTypeHelper(
                 rootLocation, HostControllerType::XHCI, data->m_rootNodes)))
            continue;
        std::string ioClass;
        if (!Read(ioClass, child, "IOClass") || !Contains(ioClass, "USB")) {
            DiscoverAllUSBNodesHelper(data, child);
            continue;
        }

        const std::string path = registry::Path(child);
        QDRM_LOG_INFO("Found USB root @ %08X -> %s", rootLocation, path.c_str());
        auto root = std::make_shared<USBNode>();
        data->m_rootNodes.push_back(root);
        // A weak link, as the scan owns its nodes and a strong one would keep both alive for good.
        root->m_discoveryData = data;
        root->m_locationID = rootLocation;
        root->m_devicePath = path;
        root->m_manufacturer = "Intel";
        root->m_description = "xHCI Host Controller";
        root->m_hostControllerType = HostControllerType::XHCI;
        root->m_isHub = true;
        root->m_speed = USBDeviceSpeedSuper;
        // Controllers get no device notifications: they are always expected.
        data->m_expectedNodes[rootLocation] = 1;

        // The PCI ids are those of the entry that holds the controller.
        std::uint32_t vendorID = 0;
        std::uint32_t productID = 0;
        const bool hasVendor = Read(vendorID, entry, "vendor-id");
        const bool hasProduct = Read(productID, entry, "device-id");
        // With both PCI IDs present the class name is not looked at; a virtual controller and then
        // an Apple one are tried only without them.
        if (hasVendor && hasProduct) {
            std::string name;
            // The property may be one text or a list, of which the first counts. Only a name such
            // as "XHC1" is kept, and the port check further down relies on it.
            if (!Read(name, child, "name")) {
                core_foundation::StringList names;
                if (Read(names, child, "name") && !names.empty()) name = names.front();
            }
            if (name.starts_with("XHC")) root->m_serialNumber = name;
        } else if (Contains(ioClass, "VHCI")) {
            vendorID = 0x05AC;
            productID = 0;
            root->m_hostControllerType = HostControllerType::VHCI;
            root->m_speed = USBDeviceSpeedHigh;
            root->m_usbVersion = {0x0200};
            const RegistryEntryPtr above = entry->Parent(registry::kServicePlane);
            std::uint32_t bufferVendor = 0;
            std::uint32_t bufferProduct = 0;
            if (entry->Name() == "IOBufferCopyController" && above && above->Name() == "IOBC" &&
                Read(bufferVendor, above, "vendor-id") && Read(bufferProduct, above, "device-id")) {
                vendorID = bufferVendor;
                productID = bufferProduct;
                root->m_manufacturer = "Apple";
                root->m_description = "vHCI Host Controller";
            }
        } else if (ioClass.starts_with("Apple")) {
            vendorID = 0x05AC;
            if (ioClass.starts_with("AppleT")) {
                root->m_description = "Silicon xHCI Host Controller";
                productID = 0x8103;
                root->m_speed = {40, 3};
                root->m_usbVersion = {0x0400};
            } else {
                QDRM_LOG_INFO("Unhandled USB IOClass : %s", ioClass.c_str());
            }
            root->m_serialNumber = entry->Name();
            root->m_hostControllerHardwareID = entry->Name();
        }

        root->m_vidPid = {static_cast<std::uint16_t>(vendorID), static_cast<std::uint16_t>(productID)};
        if (root->m_vidPid == USBVidPid{0x1B73, 0x1100}) {
            root->m_manufacturer = "Fresco Logic";
            root->m_description = "FL1100";
            root->m_hostControllerType = HostControllerType::XHCI;
            root->m_speed = USBDeviceSpeedSuper;
        } else if (root->m_vidPid.m_vendorID == 0x05AC) {
            root->m_manufacturer = "Apple";
            // A product ID of 0 keeps the type set above, so a virtual controller without IDs of
            // its own stays VHCI.
            if (root->m_vidPid.m_productID != 0) root->m_hostControllerType = HostControllerType::XHCI;
        }

        // Only a controller named "XHC..." gets its speed from its first port, which overrides a
        // speed set above: "SSP01" gives SuperSpeedPlus. The hardware ID set here also keeps the
        // read below from running.
        if (root->m_serialNumber.starts_with("XHC") && !child->Name().empty()) {
            if (const RegistryEntryPtr port = registry::FirstChild(child)) {
                root->m_hostControllerHardwareID = "XHC";
                SetSpeedFromPortName(*root, port->Name());
            }
        }

        // A controller may name itself: Linux gives both buses of an xHCI its PCI address.
        if (root->m_hostControllerHardwareID.empty()) Read(root->m_hostControllerHardwareID, child, "HostControllerHardwareID");

        UpdateHardwareConnectedSpeed(*root);
        root->m_devicePath = path;
        bool appleFix = false;  // controllers are never re-enumerated
        IterateUSBNodes(data, *root, root->m_children, child, 1, appleFix);
    }
}

// Walks the entries below a device or controller. An entry that is a device goes to
// ProcessUSBNode, which adds it to children; others, such as ports and interfaces, are checked by
// name and then walked with the same list. appleFix is only set to true here and not cleared, so
// the caller must start it at false.
void USBTree::IterateUSBNodes(const std::shared_ptr<USBTreeDiscoveryData>& data, USBNode& parent, NodeList& children,
                              const RegistryEntryPtr& entry, int depth, bool& appleFix) {
    for (const RegistryEntryPtr& child : entry->Children(registry::kServicePlane)) {
        StartUSBTreeScanTimeout();
        std::uint32_t location = 0;
        std::uint8_t deviceClass = 0;
        std::uint32_t vendorID = 0;
        std::uint32_t productID = 0;
        // All four properties are needed, because a port can carry a locationID too without being
        // a device.
        if (Read(location, child, "locationID") && Read(deviceClass, child, "bDeviceClass") &&
            Read(vendorID, child, "idVendor") && Read(productID, child, "idProduct")) {
            ProcessUSBNode(data, children, child, entry, depth + 1);
            continue;
        }
        const std::string name = child->Name();
        if (name.starts_with("ADB Interface")) {
            parent.SetDeviceType(USBDeviceType::Android);
        } else if (name.starts_with("Apple USB Multiplexor")) {
            parent.SetDeviceType(USBDeviceType::Apple);
            // A healthy Apple device has the multiplexer daemon's client below the interface.
            const RegistryEntryPtr client = registry::FirstChild(child);
            if (!client || client->Name() != "usbmuxd") appleFix = true;
        }
        // Devices further down become children of the real parent.
        USBNode scratch;
        // The scratch node takes the device types found deeper, so only interfaces directly below
        // the device mark it; the appleFix flag from deeper levels does get through.
        IterateUSBNodes(data, scratch, children, child, depth + 1, appleFix);
    }
}

// The registry supplies the first values, the device's own descriptor then replaces the version,
// and the port name is used only if the version is still 0. The walk below the node comes after
// the volume search, so an Android or Apple interface has the last word over MassStorage as the
// device type.
void USBTree::ProcessUSBNode(const std::shared_ptr<USBTreeDiscoveryData>& data, NodeList& children,
                             const RegistryEntryPtr& device, const RegistryEntryPtr& parent, int depth) {
    std::uint32_t location = 0;
    std::uint8_t deviceClass = 0;
    if (!Read(location, device, "locationID") || !Read(deviceClass, device, "bDeviceClass")) return;
    // A device met twice in the same list keeps its first node; the second entry is dropped with
    // everything below it.
    for (const NodePtr& sibling : children)
        if (sibling->m_locationID == location) return;

    const platform::USBDeviceAccessPtr access =
        m_platform.m_registry ? m_platform.m_registry->OpenUSBDevice(device) : nullptr;
    usb::ioctl::USBGetDescriptorIdentifier identifier{access, device, 0};

    auto node = std::make_shared<USBNode>();
    children.push_back(node);
    node->m_discoveryData = data;
    node->m_locationID = location;
    node->m_devicePath = registry::Path(device);
    std::uint32_t bcdUSB = 0;
    if (Read(bcdUSB, device, "bcdUSB")) {
        // A value no version holds counts as absent; the descriptor or the port may still tell.
        if (bcdUSB <= 0xFFFF)
            node->m_usbVersion = {static_cast<std::uint16_t>(bcdUSB)};
        else
            QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree: bcdUSB %08x of %08x ignored", bcdUSB, location);
    }
    node->m_isHub = deviceClass == kHubClass;
    // USB allows at most five hubs in a row below the root, so a hub on the sixth level cannot
    // work.
    if (node->m_isHub && GetLocationIDDepth(location) == 6)
        node->m_connectionStatus = USBConnectionStatus::DeviceHubNestedTooDeeply;
    Read(node->m_vidPid.m_vendorID, device, "idVendor");
    Read(node->m_vidPid.m_productID, device, "idProduct");
    std::uint8_t speedCode = 0;
    // "Device Speed" counts from 0 and "USBSpeed" is taken as one higher: a USBSpeed of 3 becomes
    // code 2, High. A USBSpeed of 0 wraps around, falls outside the table and gives the unknown
    // speed.
    if (Read(speedCode, device, "Device Speed"))
        node->m_speed = USBSpeed::FromSpeedCode(speedCode);
    else if (Read(speedCode, device, "USBSpeed"))
        node->m_speed = USBSpeed::FromSpeedCode(static_cast<std::uint32_t>(speedCode) - 1u);
    Read(node->m_description, device, "USB Product Name");
    Read(node->m_manufacturer, device, "USB Vendor Name");
    Read(node->m_serialNumber, device, "USB Serial Number");
    usb::USBDescriptorDevice descriptor{};
    // If the device answers, its own bcdUSB replaces the registry's. Otherwise m_descriptors stays
    // null, which GetDeviceClass and GetContainerID allow for.
    if (usb::ioctl::GetDeviceDescriptor(identifier, descriptor)) {
        node->m_descriptors = std::make_shared<USBDescriptorStorage>(descriptor);
        node->m_usbVersion = {descriptor.bcdUSB};
    }
    GetUSBConfigurationInformation(data, identifier, node);
    // GetCurrentPowerState later reads the power data through this path.
    node->m_parentRegistryPath = registry::Path(parent);

    // Hubs are left out because the mount search descends through the entries below and would find
    // drives plugged into the hub.
    if (!node->m_isHub) {
        AssignSerialPortToNewNode(*node, device);
        GetMountPointForUSBNode(*node, device);
    } else if (std::string containerID; Read(containerID, device, "kUSBContainerID")) {
        node->SetContainerID("{" + containerID + "}");
    }
    // Last resort for the version, when neither registry nor descriptor gave one. The parent must
    // have the same location, which makes it this device's own port; "SSP" ports also count as
    // 0x0300.
    if (node->m_usbVersion.m_version == 0) {
        std::uint32_t portLocation = 0;
        if (Read(portLocation, parent, "locationID") && portLocation == location) {
            const std::string port = parent->Name();
            if (port.starts_with("HS"))
                node->m_usbVersion = {0x0200};
            else if (port.starts_with("SS"))
                node->m_usbVersion = {0x0300};
        }
    }

    bool appleFix = false;
    IterateUSBNodes(data, *node, node->m_children, device, depth + 1, appleFix);
    if (appleFix) OnAppleDeviceInBadState(*node, access);
    DebugPrintNewNode(*node);
}

void USBTree::AssignSerialPortToNewNode(USBNode& node, const RegistryEntryPtr& device) {
    if (node.m_isHub) return;
    std::string port;
    if (!registry::Search(port, device, "IODialinDevice")) return;
    node.SetVirtualSerialPort(port);
    // A serial device without a serial number gets its location instead, 0x14200000 becoming
    // "14200000". That number changes when it is plugged into another port.
    if (node.m_serialNumber.empty()) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X", node.m_locationID);
        node.m_serialNumber = serial;
    }
}

void USBTree::OnAppleDeviceInBadState(const USBNode& node, const platform::USBDeviceAccessPtr& access) {
    // Once for each time a device is seen in that state: a phone without the multiplexer
    // daemon stays so, and every scan would say it again.
    char location[16];
    std::snprintf(location, sizeof location, "%08x ", node.m_locationID);
    // Location and serial number together, so another phone in the same port counts as new.
    const std::string key = location + node.m_serialNumber;
    const bool known = m_appleDevicesInBadState.contains(key);
    // Recorded even for a known device; otherwise the next scan would no longer know it and would
    // report it again.
    m_appleDevicesInBadStateNow.insert(key);
    if (known) return;
    if (IsAppleFixEnabled())
        FixAppleDevice(node, access);
    else
        QDRM_LOG_WARN("USBTree: %s %s in bad state, but AppleFix is disabled", PrintableText(node.m_description).c_str(),
                      PrintableText(node.m_serialNumber).c_str());
}

void USBTree::FixAppleDevice(const USBNode& node, const platform::USBDeviceAccessPtr& access) const {
    const std::string manufacturerText = PrintableText(node.m_manufacturer);
    const std::string descriptionText = PrintableText(node.m_description);
    const std::string serialText = PrintableText(node.m_serialNumber);
    const char* const manufacturer = manufacturerText.c_str();
    const char* const description = descriptionText.c_str();
    const char* const serial = serialText.c_str();
    if (!access) {
        QDRM_LOG_WARN("USBTree::Discover: Could not fix device : %08x %s %s %s : %s", node.m_locationID, manufacturer,
                      description, serial, "no IOUSBDeviceInterface");
        return;
    }
    QDRM_LOG_INFO("Fixing missing IOReg data for device @ %08x : %s %s %s", node.m_locationID, manufacturer,
                  description, serial);
    // The system publishes the device again, which the notifications turn into a new scan.
    boost::system::error_code ec;
    // A failure is only logged. The device is not tried again while each scan still finds it in
    // the bad state, as its key is already recorded.
    if (!access->ReEnumerate(ec))
        QDRM_LOG_WARN("USBTree::Discover: Could not fix device : %08x %s %s %s : %s", node.m_locationID, manufacturer,
                      description, serial, ec.message().c_str());
}

}  // namespace qdrm::api
