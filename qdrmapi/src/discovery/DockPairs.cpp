// Composite hubs: a dock's parent and child hub shown as one, and composites a client
// names by the serial numbers of their member hubs.
#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

#include "LogSections.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// Starts the serial number that FindDockPairs builds: parent A1 and child B2 give "Dock:A1:B2".
constexpr std::string_view kDockPrefix = "Dock:";
constexpr std::string_view kDynamicPrefix = "Dynamic:";

// Holds copies taken under the registry lock, so that pairing can go on after the lock is
// released.
struct DockHub {
    std::string m_address;
    std::string m_serialNumber;
    LocationID m_root = InvalidLocationID;
};
using DockHubs = boost::container::small_vector<DockHub, 4>;

// Both the type and the prefix must match: a client's composite is Dynamic too, but begins with
// "Dynamic:", and must not be swept out with the docks.
bool IsDockName(const common::ConnectionDescriptor& descriptor) {
    return descriptor.GetType() == common::ConnectionDescriptor::Type::Dynamic &&
           descriptor.GetSerialNumber().size() >= kDockPrefix.size() &&
           descriptor.GetSerialNumber().starts_with(kDockPrefix);
}

}  // namespace

// Works in three steps: sort the plugged-in local hubs into parents and children, open or revive a
// dock for each matching pair, then mark as removed the registered docks that this run did not
// pair.
void CoreDiscovery::FindDockPairs() {
    if (IsStopping()) return;
    // Held for the whole run, because the sweep at the end trusts the list of docks built by this
    // same run. The registry lock is taken inside it, in short stretches.
    std::lock_guard serial(m_dockPairsMutex);
    DockHubs parents, children;
    {
        std::lock_guard lock(m_discoveredDevicesMutex);
        for (const auto& [descriptor, pair] : m_discoveredDevices) {
            const Device& hub = *pair.m_device;
            // A removed member forms no pair, so its dock is missing from the list and the sweep
            // retires it.
            if (hub.GetHubType() != HubType::Local || hub.WasRemovedFromUSBTree()) continue;
            char role = 0;
            {
                const auto identity = hub.GetData_id();
                // The first character of the group decides: 'H' is a parent, 'I' a child, and an
                // empty group or another character takes no part.
                if (!identity->m_group.empty()) role = identity->m_group.front();
            }
            if (role != 'H' && role != 'I') continue;
            const common::ConnectionDescriptor own = hub.CopyDescriptor();
            DockHub entry{own.GetAddress(), own.GetSerialNumber(), hub.GetRootLocationID()};
            QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::FindDockPairs %s = %s %s @ %08x",
                           role == 'H' ? "PARENT" : "CHILD", entry.m_address.c_str(),
                           PrintableText(entry.m_serialNumber).c_str(), entry.m_root);
            (role == 'H' ? parents : children).push_back(std::move(entry));
        }
    }

    boost::container::small_vector<common::ConnectionDescriptor, 4> docks;
    for (const DockHub& parent : parents) {
        for (const DockHub& child : children) {
            // The child's root must sit directly below the parent's root. A parent without a
            // location is ruled out first, so that an invalid ID cannot count as a match.
            if (parent.m_root == InvalidLocationID || GetParentLocationID(child.m_root) != parent.m_root) continue;
            const std::string name = std::string(kDockPrefix) + parent.m_serialNumber + ":" + child.m_serialNumber;
            common::ConnectionDescriptor dock(common::ConnectionDescriptor::Type::Dynamic, name);
            dock.SetSerialNumber(name);
            dock.SetDynamicAddresses(parent.m_address, child.m_address);
            // Listed before the dock is looked up, so the sweep spares docks that already exist as
            // well as new ones.
            docks.push_back(dock);
            if (DeviceHandle existing = GetOpenedDevice(dock)) {
                if (existing->WasRemovedFromUSBTree()) {
                    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::FindDockPairs ADDED TO USB %s",
                                   PrintableText(name).c_str());
                    // A dock that comes back reuses its registered hub instead of being created a
                    // second time.
                    existing->SetNotRemovedFromUSBTree(InvalidLocationID);
                }
                continue;
            }
            QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::FindDockPairs CREATE %s", PrintableText(name).c_str());
            GetOrOpenDevice(dock);
        }
    }

    // Every dock that was not found again leaves the USB tree.
    for (;;) {
        // One dock is handled per round: the scan picks it under the lock, the marking follows
        // without the lock, and the next scan starts afresh because the registry may have changed
        // in between.
        DeviceHandle gone;
        {
            std::lock_guard lock(m_discoveredDevicesMutex);
            for (const auto& [descriptor, pair] : m_discoveredDevices) {
                if (!IsDockName(descriptor) || pair.m_device->WasRemovedFromUSBTree()) continue;
                bool found = false;
                // Descriptors count as equal when neither sorts before the other.
                for (const auto& dock : docks) found = found || !(dock < descriptor || descriptor < dock);
                if (found) continue;
                gone = DeviceHandle(pair.m_accessor.get());
                break;
            }
        }
        if (!gone) return;
        QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::FindDockPairs REMOVE FROM USB %s",
                       PrintableText(gone->CopyDescriptor().GetSerialNumber()).c_str());
        gone->SetWasRemovedFromUSBTree();
    }
}

bool CoreDiscovery::IsMakerHubSerialPort(const std::string& address) {
    const auto* tree = USBTree::Instance();
    if (!tree || address.empty()) return false;
    const common::ConnectionDescriptor port(common::ConnectionDescriptor::Type::Serial, address);
    const auto node = tree->FindNodeByConnectionDescriptor(port);
    // The node must carry exactly this port, not merely be what the descriptor search returned.
    return node && node->GetVirtualSerialPort() == address && node->IsLikelyQuendariumUnit();
}

// "Dynamic:A1:B2" becomes a composite of hubs A1 and B2, provided that each serial number belongs
// to exactly one registered hub and each address passes IsMakerHubSerialPort.
bool CoreDiscovery::CreateDynamicDescriptorFromInput(common::ConnectionDescriptor& out, std::string_view text) const {
    // Cleared first, so a refusal leaves a blank descriptor and no half-built one.
    out = common::ConnectionDescriptor();
    if (text.size() < kDynamicPrefix.size() || !text.starts_with(kDynamicPrefix)) return false;
    boost::container::small_vector<std::string, 8> parts;
    tokenise(parts, text, ":");
    if (parts.size() < 2 || parts.front() != "Dynamic") return false;
    common::ConnectionDescriptor composite(common::ConnectionDescriptor::Type::Dynamic, "");
    // The whole text is kept as the serial number, so once the composite is registered the same
    // text finds it directly.
    composite.SetSerialNumber(text);
    std::vector<std::string> addresses;
    for (auto part = parts.begin() + 1; part != parts.end(); ++part) {
        std::lock_guard lock(m_discoveredDevicesMutex);
        std::size_t matches = 0;
        for (const auto& [descriptor, pair] : m_discoveredDevices) {
            if (descriptor.GetSerialNumber() != *part) continue;
            ++matches;
            addresses.push_back(descriptor.GetAddress());
        }
        // None means an unknown hub, two or more an ambiguous name; either refuses the whole
        // composite.
        if (matches != 1) return false;
    }
    // A composite opens each member's port: only ports of the maker's hubs in the USB tree.
    for (const std::string& address : addresses)
        if (!IsMakerHubSerialPort(address)) return false;
    for (const std::string& address : addresses) composite.AddDynamicAddress(address);
    out = std::move(composite);
    return true;
}

}  // namespace qdrm::api
