/*
 * Offers the live sysfs tree as a registry: it makes the root entry, resolves paths and opens USB
 * devices. The settings go into one context that the entries share and keep alive, so an entry
 * does not depend on the registry object living on. No tree is stored; each path lookup starts
 * from a new root and reads the folders again.
 */
#include "qdrmplatform/registry/LinuxRegistry.h"

#include "LinuxRegistryEntry.h"

#include <system_error>

namespace qdrm::platform {

LinuxRegistry::LinuxRegistry(Options options) : m_context(std::make_shared<LinuxRegistryContext>()) {
    m_context->m_sysfsRoot = std::move(options.m_sysfsRoot);
    m_context->m_usb = std::make_shared<LinuxUSBDevice::Context>();
    m_context->m_usb->m_usbfsRoot = std::move(options.m_usbfsRoot);
    m_context->m_usb->m_log = std::move(options.m_log);
}

LinuxRegistry::~LinuxRegistry() = default;

RegistryEntryPtr LinuxRegistry::Root() const { return LinuxRegistryEntry::MakeRoot(m_context); }

RegistryEntryPtr LinuxRegistry::EntryFromPath(std::string_view path) const {
    // "IOService:/a/b": the child named "a" of the root, then its child named "b".
    constexpr std::string_view kPrefix = "IOService:/";
    if (!path.starts_with(kPrefix)) return nullptr;
    path.remove_prefix(kPrefix.size());
    std::shared_ptr<const LinuxRegistryEntry> entry = LinuxRegistryEntry::MakeRoot(m_context);
    try {
        while (entry && !path.empty()) {
            const auto slash = path.find('/');
            const std::string_view name = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            if (name.empty()) continue;
            // The cast holds because a LinuxRegistryEntry makes only children of its own class; a
            // name not found gives null and ends the loop.
            entry = std::static_pointer_cast<const LinuxRegistryEntry>(entry->Child(name));
        }
    } catch (const std::system_error&) {
        return nullptr;  // the controllers could not be listed: the entry is not found now
    }
    return std::const_pointer_cast<LinuxRegistryEntry>(entry);
}

USBDeviceAccessPtr LinuxRegistry::OpenUSBDevice(const RegistryEntryPtr& device) const {
    const auto* entry = dynamic_cast<const LinuxRegistryEntry*>(device.get());
    // Only a Device entry can be opened; the port above it shares the folder but is refused.
    if (!entry || entry->GetKind() != LinuxRegistryEntry::Kind::Device) return nullptr;
    return LinuxUSBDevice::Open(entry->Folder(), m_context->m_usb);
}

}  // namespace qdrm::platform
