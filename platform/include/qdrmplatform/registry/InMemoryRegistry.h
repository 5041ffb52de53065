#pragma once
// A device registry held in memory, for tests and simulated setups: a root entry with
// in-memory entries below it, changed while scans read it. USB devices answer through
// the in-memory device set on their entry.
#include <memory>
#include <string_view>

#include "qdrmplatform/registry/InMemoryRegistryEntry.h"
#include "qdrmplatform/registry/Registry.h"

namespace qdrm::platform {

inline constexpr std::string_view kServicePlane = "IOService";

class InMemoryRegistry : public IRegistry {
public:
    InMemoryRegistry() : m_root(InMemoryRegistryEntry::Create("Root")) {}

    const std::shared_ptr<InMemoryRegistryEntry>& GetRoot() const { return m_root; }
    // The in-memory entry at the path, or null.
    std::shared_ptr<InMemoryRegistryEntry> FindEntry(std::string_view path) const;

    RegistryEntryPtr Root() const override { return m_root; }
    RegistryEntryPtr EntryFromPath(std::string_view path) const override { return FindEntry(path); }
    USBDeviceAccessPtr OpenUSBDevice(const RegistryEntryPtr& device) const override;

private:
    const std::shared_ptr<InMemoryRegistryEntry> m_root;
};

}  // namespace qdrm::platform
