#pragma once
// A registry entry held in memory, for tests and simulated setups: properties are
// set directly and children are linked per plane.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "qdrmplatform/registry/RegistryEntry.h"
#include "qdrmplatform/usb/USBDeviceAccess.h"

namespace qdrm::platform {

class InMemoryRegistryEntry : public IRegistryEntry, public std::enable_shared_from_this<InMemoryRegistryEntry> {
public:
    static std::shared_ptr<InMemoryRegistryEntry> Create(std::string name);

    void SetProperty(std::string key, PropertyValue value);
    void RemoveProperty(std::string_view key);
    // Appends `child` below this entry in the plane; both become members of the plane.
    void AddChild(std::string_view plane, const std::shared_ptr<InMemoryRegistryEntry>& child);
    // Takes `child` (and so everything below it) out of the plane; false when it was no child.
    bool RemoveChild(std::string_view plane, const std::shared_ptr<InMemoryRegistryEntry>& child);
    // The USB device that answers requests for this entry; none unless set.
    void SetUSBDevice(std::shared_ptr<IUSBDeviceAccess> device);
    std::shared_ptr<IUSBDeviceAccess> GetUSBDevice() const;

    std::string Name() const override;
    std::string Path(std::string_view plane) const override;
    PropertyValue CopyProperty(std::string_view key) const override;
    std::vector<RegistryEntryPtr> Children(std::string_view plane) const override;
    RegistryEntryPtr Parent(std::string_view plane) const override;

private:
    explicit InMemoryRegistryEntry(std::string name) : m_name(std::move(name)) {}

    struct PlaneLinks {
        std::weak_ptr<InMemoryRegistryEntry> m_parent;
        std::vector<std::shared_ptr<InMemoryRegistryEntry>> m_children;
    };

    const std::string m_name;
    mutable std::mutex m_mutex;
    PropertyValue::Dictionary m_properties;
    boost::container::flat_map<std::string, PlaneLinks, std::less<>> m_planes;
    std::shared_ptr<IUSBDeviceAccess> m_usbDevice;
};

}  // namespace qdrm::platform
