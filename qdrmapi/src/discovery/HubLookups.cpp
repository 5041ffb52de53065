// Finding a registered hub: by descriptor, by a text that is a serial number, composite
// name or serial port, by the USB location of something on its ports, or as lists.
#include "ClientComposite.h"
#include "qdrmapi/data/bd.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"

namespace qdrm::api {

namespace {

using Type = common::ConnectionDescriptor::Type;

}  // namespace

// Gives a bare pointer that does not count as holding the hub, or null for an unregistered
// descriptor. The registry keeps its entries until Shutdown, which bounds how long the pointer may
// be used.
Device* CoreDiscovery::GetRawDeviceForConsoleDebug(const common::ConnectionDescriptor& descriptor) {
    std::lock_guard lock(m_discoveredDevicesMutex);
    const auto found = m_discoveredDevices.find(descriptor);
    return found == m_discoveredDevices.end() ? nullptr : found->second.m_device.get();
}

// Tries the USB tree first, then registered serial numbers and composite names, and last the
// addresses. A text such as "COM5" that is nobody's serial number is thus still found as a port.
bool CoreDiscovery::GetConnectionDescriptorFromSerialNumber(common::ConnectionDescriptor& out,
                                                           std::string_view text) const {
    if (const auto* tree = USBTree::Instance(); tree && tree->GetConnectionDescriptorFromSerialNumber(out, text))
        return true;
    if (GetConnectionDescriptorBySerialNumber(out, text)) return true;
    return GetConnectionDescriptorByAddress(out, text);
}

// A registered serial number wins over parsing, so a composite already registered under its name
// is returned as it stands. Removed hubs are matched too.
bool CoreDiscovery::GetConnectionDescriptorBySerialNumber(common::ConnectionDescriptor& out,
                                                          std::string_view text) const {
    {
        // This scope ends before CreateDynamicDescriptorFromInput, which takes the same mutex for
        // each member.
        std::lock_guard lock(m_discoveredDevicesMutex);
        for (const auto& [descriptor, pair] : m_discoveredDevices) {
            if (descriptor.GetSerialNumber() != text) continue;
            out = descriptor;
            return true;
        }
    }
    return CreateDynamicDescriptorFromInput(out, text);
}

bool CoreDiscovery::GetConnectionDescriptorByAddress(common::ConnectionDescriptor& out, std::string_view text) const {
    std::lock_guard lock(m_discoveredDevicesMutex);
    for (const auto& [descriptor, pair] : m_discoveredDevices) {
        // Unlike the search by serial number, this one passes over removed hubs: a port name may
        // since have gone to another hub.
        if (pair.m_device->WasRemovedFromUSBTree() || descriptor.GetAddress() != text) continue;
        out = descriptor;
        return true;
    }
    return false;
}

// A hub still in the tree wins at once; failing that, the first removed one with a serial number
// is returned. If COM5 belongs to removed A1 and to plugged-in B2, the answer is B2 whichever
// comes first.
DeviceHandle CoreDiscovery::GetRegisteredDeviceOnPort(std::string_view address) {
    std::lock_guard lock(m_discoveredDevicesMutex);
    // Points into the registry, so the lock has to last until the handle is made from it.
    const DevicePair* unplugged = nullptr;
    for (const auto& [descriptor, pair] : m_discoveredDevices) {
        if (descriptor.GetType() != Type::Serial || descriptor.GetAddress() != address) continue;
        if (!pair.m_device->WasRemovedFromUSBTree()) return DeviceHandle(pair.m_accessor.get());
        if (!unplugged && !descriptor.GetSerialNumber().empty()) unplugged = &pair;
    }
    return unplugged ? DeviceHandle(unplugged->m_accessor.get()) : DeviceHandle();
}

DeviceHandle CoreDiscovery::GetDeviceBySerialNumber(std::string_view text) {
    common::ConnectionDescriptor descriptor;
    if (!GetConnectionDescriptorFromSerialNumber(descriptor, text)) return {};
    return GetOpenedDevice(descriptor);
}

// The text is resolved a second time because the first lookup hands back a handle, not the
// descriptor needed for opening.
DeviceHandle CoreDiscovery::GetOrOpenDeviceBySerialNumber(std::string_view text) {
    if (DeviceHandle opened = GetDeviceBySerialNumber(text)) return opened;
    common::ConnectionDescriptor descriptor;
    if (!GetConnectionDescriptorFromSerialNumber(descriptor, text)) return {};
    return GetOrOpenDevice(descriptor);
}

// Returns an empty handle for a hub that nobody holds, so asking does not activate an idle hub.
DeviceHandle CoreDiscovery::GetHeldDeviceBySerialNumber(std::string_view text) {
    common::ConnectionDescriptor descriptor;
    if (!GetConnectionDescriptorFromSerialNumber(descriptor, text)) return {};
    std::lock_guard lock(m_discoveredDevicesMutex);
    const auto found = m_discoveredDevices.find(descriptor);
    return found == m_discoveredDevices.end() ? DeviceHandle() : DeviceHandle::IfHeld(found->second.m_accessor.get());
}

// Reads the registry without locking it, so the caller must keep it from changing meanwhile. A new
// list is built each time instead of editing the old one, which readers may still be walking.
void CoreDiscovery::PublishRegistry() {
    auto made = std::make_shared<PublishedHubs>();
    made->reserve(m_discoveredDevices.size());
    for (const auto& [descriptor, pair] : m_discoveredDevices) made->push_back({descriptor, pair.m_accessor.get()});
    // Swapped: the list replaced is freed after the lock, once its last reader drops it.
    std::shared_ptr<const PublishedHubs> list = std::move(made);
    std::lock_guard lock(m_publishedMutex);
    m_published.swap(list);
}

// The result carries the list together with a shared lock, and must be kept for as long as the
// accessors in the list are used. The list is null once readers are closed or before anything was
// published, so callers test it.
CoreDiscovery::PublishedRead CoreDiscovery::ReadPublished() {
    PublishedRead read;
    if (m_readersClosed.load()) return read;
    // Readers share this gate and do not hold each other up, while an exclusive owner has to wait
    // until the last PublishedRead is gone. The second mutex covers just the copying of the
    // pointer.
    read.m_gate = std::shared_lock(m_publishedReaders);
    std::lock_guard copying(m_publishedMutex);
    read.m_hubs = m_published;
    return read;
}

// Returns a handle for each hub in the tree, which activates the idle ones; hubs already held get
// theirs without the registry lock.
CoreDiscovery::HandleMap CoreDiscovery::GetDiscoveredDevices() {
    HandleMap handles;
    const PublishedRead read = ReadPublished();
    if (!read.m_hubs) return handles;
    // Published in the registry's order, which is the map's.
    for (const PublishedHub& hub : *read.m_hubs) {
        if (hub.m_accessor->m_device->WasRemovedFromUSBTree()) continue;
        DeviceHandle handle = DeviceHandle::IfHeld(hub.m_accessor);
        if (!handle) {
            // A hub no handle holds is activated, which may open others through the
            // registry (a composite opens its members): under the registry's lock, taken
            // before the hub's transition lock as the registry's own lookups take them.
            std::lock_guard lock(m_discoveredDevicesMutex);
            handle = DeviceHandle(hub.m_accessor);
        }
        // The list is sorted like the map, so the end is the right hint and each insertion avoids
        // a search.
        handles.emplace_hint(handles.end(), hub.m_descriptor, std::move(handle));
    }
    return handles;
}

std::map<common::ConnectionDescriptor, Device*> CoreDiscovery::GetRawDiscoveredDevices() {
    std::map<common::ConnectionDescriptor, Device*> devices;
    std::lock_guard lock(m_discoveredDevicesMutex);
    for (const auto& [descriptor, pair] : m_discoveredDevices) devices.emplace(descriptor, pair.m_device.get());
    return devices;
}

// The pointers stay usable after the lock because entries remain until Shutdown. With
// includeRemoved false, hubs marked as removed are left out.
std::vector<Device*> CoreDiscovery::GetAllDevices(bool includeRemoved) {
    std::vector<Device*> devices;
    std::lock_guard lock(m_discoveredDevicesMutex);
    for (const auto& [descriptor, pair] : m_discoveredDevices)
        if (includeRemoved || !pair.m_device->WasRemovedFromUSBTree()) devices.push_back(pair.m_device.get());
    return devices;
}

void CoreDiscovery::GetAllDeviceStatuses(std::map<std::string, DeviceStatus>& out) {
    std::lock_guard lock(m_discoveredDevicesMutex);
    for (const auto& [descriptor, pair] : m_discoveredDevices) {
        const common::ConnectionDescriptor own = pair.m_device->CopyDescriptor();
        if (discovery::IsClientComposite(own)) continue;
        // Keyed by serial number: of two hubs that share one, the later in registry order replaces
        // the earlier. Entries already in the map under other keys stay.
        out[own.GetSerialNumber()] = pair.m_device->GetDeviceStatus();
    }
}

// Appends to the list without clearing it, and works from the published list, so no hub is opened.
// DiscoveryLocal | DiscoveryNetwork, for example, selects Serial and Socket descriptors but no
// composites.
void CoreDiscovery::GetAvailableDeviceList(DescriptorList& out, std::uint32_t kinds) {
    const bool local = (kinds & DiscoveryLocal) != 0;
    const bool network = (kinds & DiscoveryNetwork) != 0;
    const bool composite = (kinds & DiscoveryComposite) != 0;
    const PublishedRead read = ReadPublished();
    if (!read.m_hubs) return;
    for (const auto& [descriptor, accessor] : *read.m_hubs) {
        if (accessor->m_device->WasRemovedFromUSBTree()) continue;
        bool selected = false;
        switch (descriptor.GetType()) {
            case Type::Serial: selected = local; break;
            case Type::Socket: selected = network; break;
            case Type::Dynamic: selected = composite; break;
            default: break;
        }
        if (selected) out.push_back(descriptor);
    }
}

// Adds the chip locations of each hub given. With wait set, a hub whose data is not ready in time
// is left out; without it, whatever board data is there now is used.
void CoreDiscovery::GetRootNodesFromDiscoveredDevices(LocationSet& out, const HandleMap& hubs, bool wait) const {
    for (const auto& [descriptor, hub] : hubs) {
        if (!hub) continue;
        // The hub's own wait is bounded (5 s).
        if (wait && !hub->WaitForDataReady()) continue;
        AddHubChipLocations(out, *hub);
    }
}

// A hub whose board data is not valid adds nothing. The two locations of a node are tested
// separately, since either may be missing.
void CoreDiscovery::AddHubChipLocations(LocationSet& out, const Device& hub) {
    const auto board = hub.GetData_bd();
    if (!board->IsValid()) return;
    for (const data::bd::Node& node : board->m_nodes) {
        if (node.m_locationID2 != InvalidLocationID) out.insert(node.m_locationID2);
        if (node.m_locationID3 != InvalidLocationID) out.insert(node.m_locationID3);
    }
}

// Finds the device in the USB tree, then asks each hub whether one of its ports is at the device's
// location or at one above it. A device behind an ordinary USB hub on port 3 is therefore reported
// on port 3.
bool CoreDiscovery::FindHubNodeForDevice(std::string& hubSerial, int& port, std::string_view deviceSerial) {
    const auto* tree = USBTree::Instance();
    const auto device = tree ? tree->FindNodeBySerialNumber(deviceSerial, true, false) : nullptr;
    if (!device) return false;
    // Only the hubs' board descriptions are read, which they keep while closed: taking
    // handles here would open every idle hub each time any device appears.
    std::lock_guard lock(m_discoveredDevicesMutex);
    // Gathered from all hubs before the search, because the climb made for one hub must stop at
    // the chips of any other.
    LocationSet roots;
    for (const auto& [descriptor, pair] : m_discoveredDevices)
        if (!pair.m_device->WasRemovedFromUSBTree()) AddHubChipLocations(roots, *pair.m_device);
    // Writes the port straight into the caller's variable, which counts only when the method
    // returns true.
    const auto portOf = [&port](const Device& hub, LocationID location) {
        const auto board = hub.GetData_bd();
        return board->GetPortNumberForLocationID(port, location);
    };
    for (const auto& [descriptor, pair] : m_discoveredDevices) {
        const Device& hub = *pair.m_device;
        if (hub.WasRemovedFromUSBTree()) continue;
        // Each hub's search starts again from the device, as the previous climb has moved up the
        // tree.
        LocationID location = device->m_locationID;
        bool found = portOf(hub, location);
        // Up the tree until the hub's own ports, but never past another hub's chips:
        // a device behind an inner hub belongs to that hub.
        while (!found && HasFirstHop(location)) {
            location = GetParentLocationID(location);
            // Tested before the port lookup. With the device on hub B, and B on port 2 of hub A,
            // the climb made for A reaches B's chip and stops, so A does not claim the device for
            // port 2.
            if (!HasFirstHop(location) || roots.contains(location)) break;
            found = portOf(hub, location);
        }
        if (found) {
            hubSerial = descriptor.GetSerialNumber();
            return true;
        }
    }
    return false;
}

// Asks the plugged-in hubs first and, for a departed node, falls back on the port assignment
// stored in the node. Only the node's own location is tried here, without the climb of
// FindHubNodeForDevice.
bool CoreDiscovery::FindHubPortOfChild(HubPortOfChild& out, const USBNode& node, bool departed) {
    // Entries stay until Shutdown: the hub's identity is read after the registry's lock,
    // as everywhere else.
    Device* hub = nullptr;
    out = {};
    {
        std::lock_guard lock(m_discoveredDevicesMutex);
        for (const auto& [descriptor, pair] : m_discoveredDevices) {
            if (pair.m_device->WasRemovedFromUSBTree()) continue;
            if (!pair.m_device->GetData_bd()->GetPortNumberForLocationID(out.m_port, node.m_locationID)) continue;
            out.m_hub = descriptor;
            hub = pair.m_device.get();
            break;
        }
        if (!hub && departed) {
            // A removed node is no longer on the port, but keeps which one it was.
            const USBNode::HubPortAssignment place = node.GetHubPortAssignment();
            // Ports count from 1, so a lower number or an empty serial number means that no
            // assignment was stored.
            if (place.m_hubPort < 1 || place.m_hubSerialNumber.empty()) return false;
            out.m_serial = place.m_hubSerialNumber;
            out.m_port = place.m_hubPort;
            // Removed hubs are accepted here, since the hub may have been unplugged together with
            // its child.
            for (const auto& [descriptor, pair] : m_discoveredDevices) {
                if (descriptor.GetSerialNumber() != place.m_hubSerialNumber) continue;
                out.m_hub = descriptor;
                hub = pair.m_device.get();
                break;
            }
            // The hub is not registered, but its serial number and port are known: this is a
            // success with a blank descriptor and model.
            if (!hub) return true;
        }
    }
    if (!hub) return false;
    const auto identity = hub->GetData_id();
    // The serial number stored in the node comes first, then the descriptor's, and the one the hub
    // itself reports fills in when both are empty.
    if (out.m_serial.empty()) out.m_serial = out.m_hub.GetSerialNumber();
    if (out.m_serial.empty()) out.m_serial = identity->m_serialNumber;
    out.m_model = identity->m_model;
    return true;
}

}  // namespace qdrm::api
