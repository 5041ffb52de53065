#pragma once
// One entry of the sysfs registry: what it is, the sysfs folder it reads, and the
// entry above it. Properties and children are read from sysfs at each call.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qdrmplatform/registry/LinuxRegistry.h"
#include "qdrmplatform/registry/RegistryEntry.h"
#include "qdrmplatform/usb/LinuxUSBDevice.h"
#include "qdrmplatform/usb/SysfsDevice.h"

namespace qdrm::platform {

struct LinuxRegistryContext {
    std::filesystem::path m_sysfsRoot;
    std::shared_ptr<LinuxUSBDevice::Context> m_usb;

    // Logs once per device that it has no location and is left out.
    void LeaveOut(const std::string& device);
    void Log(PlatformLogLevel level, std::string_view text) const;

private:
    std::mutex m_mutex;
    std::set<std::string, std::less<>> m_leftOut;
};

class LinuxRegistryEntry : public IRegistryEntry, public std::enable_shared_from_this<LinuxRegistryEntry> {
public:
    enum class Kind { Root, Controller, Bus, Port, Device, Interface, SerialPort, Disk, Partition, Client };

    static std::shared_ptr<LinuxRegistryEntry> MakeRoot(std::shared_ptr<LinuxRegistryContext> context);

    Kind GetKind() const { return m_kind; }
    const SysfsDevicePtr& Folder() const { return m_folder; }

    std::string Name() const override { return m_name; }
    std::string Path(std::string_view plane) const override;
    PropertyValue CopyProperty(std::string_view key) const override;
    std::vector<RegistryEntryPtr> Children(std::string_view plane) const override;
    RegistryEntryPtr Parent(std::string_view plane) const override;
    // The child named `name` in the service plane, or null.
    RegistryEntryPtr Child(std::string_view name) const;

private:
    LinuxRegistryEntry(Kind kind, std::string name, std::shared_ptr<const LinuxRegistryEntry> parent,
                       SysfsDevicePtr folder, std::shared_ptr<LinuxRegistryContext> context);
    std::shared_ptr<LinuxRegistryEntry> Make(Kind kind, std::string name, SysfsDevicePtr folder) const;

    std::vector<RegistryEntryPtr> ControllerEntries() const;
    std::vector<RegistryEntryPtr> BusEntries() const;
    // Port entries for the devices attached to the hub device in `hub`.
    std::vector<RegistryEntryPtr> PortEntries(const SysfsDevicePtr& hub) const;
    // The port entry of the hub's device `device`; null when it has no location or folder.
    std::shared_ptr<LinuxRegistryEntry> MakePort(const SysfsDevicePtr& hub, const std::string& device,
                                                 const char* prefix) const;
    static const char* PortPrefix(const SysfsDevice& hub);
    std::vector<RegistryEntryPtr> DeviceChildren() const;
    std::vector<RegistryEntryPtr> InterfaceChildren() const;
    std::vector<RegistryEntryPtr> DiskEntries() const;

    PropertyValue ControllerProperty(std::string_view key) const;
    PropertyValue BusProperty(std::string_view key) const;
    PropertyValue PortProperty(std::string_view key) const;
    PropertyValue DeviceProperty(std::string_view key) const;
    PropertyValue InterfaceProperty(std::string_view key) const;
    // The container id both halves of a hub share: their ports are peers.
    PropertyValue PeerContainerID() const;

    const Kind m_kind;
    const std::string m_name;
    const std::shared_ptr<const LinuxRegistryEntry> m_parent;
    // Root: the sysfs root; controller: the controller's folder; bus, port and device:
    // the hub's or device's folder; interface, serial port, disk, partition: their own.
    const SysfsDevicePtr m_folder;
    const std::shared_ptr<LinuxRegistryContext> m_context;
    std::vector<SysfsDevicePtr> m_buses;  // a controller's
};

}  // namespace qdrm::platform
