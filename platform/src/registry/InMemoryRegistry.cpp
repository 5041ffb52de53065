/*
 * Resolves service-plane paths to entries of a tree held in memory, and hands out the USB device
 * attached to an entry. A path is walked from the root one name at a time, and the first step with
 * no match ends the search with null.
 */
#include "qdrmplatform/registry/InMemoryRegistry.h"

#include <string>

namespace qdrm::platform {

std::shared_ptr<InMemoryRegistryEntry> InMemoryRegistry::FindEntry(std::string_view path) const {
    // "IOService:/a/b": the first child named "a", then its first child named "b".
    const std::string prefix = std::string(kServicePlane) + ":/";
    if (!path.starts_with(prefix)) return nullptr;
    path.remove_prefix(prefix.size());
    std::shared_ptr<InMemoryRegistryEntry> entry = m_root;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // Doubled or trailing slashes are ignored, so "IOService:/a/" finds the same entry as
        // "IOService:/a".
        if (name.empty()) continue;
        std::shared_ptr<InMemoryRegistryEntry> next;
        for (const RegistryEntryPtr& child : entry->Children(kServicePlane)) {
            if (child->Name() != name) continue;
            next = std::static_pointer_cast<InMemoryRegistryEntry>(child);
            break;
        }
        if (!next) return nullptr;
        entry = std::move(next);
    }
    return entry;
}

USBDeviceAccessPtr InMemoryRegistry::OpenUSBDevice(const RegistryEntryPtr& device) const {
    // Null or an entry of another registry's class gives null here.
    const auto* entry = dynamic_cast<const InMemoryRegistryEntry*>(device.get());
    return entry ? entry->GetUSBDevice() : nullptr;
}

}  // namespace qdrm::platform
