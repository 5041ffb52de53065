#pragma once
// The device registry built from Linux's sysfs, read afresh at every call: below the
// root, one entry per USB host controller (its PCI ids as "vendor-id", "device-id",
// "subsystem-vendor-id" and "subsystem-id", 4 bytes each), below it one entry per
// USB bus of the controller ("usbN": "locationID" = N << 24, an "IOClass" naming USB,
// and "HostControllerHardwareID", the controller's name, which the USB 2 and USB 3
// buses of one xHCI share), then port entries ("HSnn@location" or "SSnn@location",
// with the device's "locationID" and its power state as "IOPowerManagement") each
// holding one device entry (named as the kernel names it, "1-4.2"), with
// "locationID", "bDeviceClass", "idVendor", "idProduct", "bcdUSB", "Device Speed",
// "USB Vendor Name", "USB Product Name", "USB Serial Number", and for a hub whose port
// has a kernel-known peer holding the other half of the hub, a "kUSBContainerID"
// that both halves share. Below a device: its ports and the interfaces of its active
// configuration (named by their string, "ADB Interface@1"); below an interface its
// serial ports ("IODialinDevice" = /dev/ttyUSBn or /dev/ttyACMn) and, for a mass
// storage interface ("UsbExclusiveOwner"), its disks and their partitions ("BSD Name",
// "Partition ID", "Size" in bytes). An Apple device's multiplexer interface claimed by
// a program through usbfs (as usbmuxd does) holds the client "usbmuxd".
//
// A device whose location cannot be written (a port above 15, more than six hops)
// is left out, with one log line. Without USB (no bus/usb in sysfs) the registry is
// only its root.
#include <filesystem>
#include <memory>
#include <string_view>

#include "qdrmplatform/PlatformLog.h"
#include "qdrmplatform/registry/Registry.h"

namespace qdrm::platform {

struct LinuxRegistryContext;

class LinuxRegistry : public IRegistry {
public:
    struct Options {
        std::filesystem::path m_sysfsRoot = "/sys";
        std::filesystem::path m_usbfsRoot = "/dev/bus/usb";
        PlatformLog m_log;
    };

    explicit LinuxRegistry(Options options);
    LinuxRegistry() : LinuxRegistry(Options{}) {}
    ~LinuxRegistry() override;

    RegistryEntryPtr Root() const override;
    RegistryEntryPtr EntryFromPath(std::string_view path) const override;
    // The device's cached descriptors and, where usbfs may be opened, its requests.
    USBDeviceAccessPtr OpenUSBDevice(const RegistryEntryPtr& device) const override;

private:
    const std::shared_ptr<LinuxRegistryContext> m_context;
};

}  // namespace qdrm::platform
