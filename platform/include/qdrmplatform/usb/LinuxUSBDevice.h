#pragma once
// A USB device as Linux shows it. What the kernel keeps from enumeration answers
// without bothering the device: the device and configuration descriptors from the
// sysfs file `descriptors`, the active configuration and the number of
// configurations, the BOS set from `bos_descriptors` where the kernel has it, and
// the strings the kernel read (manufacturer, product, serial number, the active
// configuration's and its interfaces' names). Any other request goes to the device
// as a control transfer through usbfs (/dev/bus/usb/BBB/DDD), which needs write
// access to that node; without it such requests fail. The device is never
// re-enumerated from here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qdrmplatform/PlatformLog.h"
#include "qdrmplatform/usb/SysfsAttributes.h"
#include "qdrmplatform/usb/SysfsDevice.h"
#include "qdrmplatform/usb/USBDeviceAccess.h"

namespace qdrm::platform {

class LinuxUSBDevice : public IUSBDeviceAccess {
public:
    // What the devices of one registry share: where usbfs is, the log, and whether
    // usbfs was found closed already (said once).
    struct Context {
        std::filesystem::path m_usbfsRoot = "/dev/bus/usb";
        PlatformLog m_log;
        std::atomic<bool> m_usbfsRefusalLogged{false};
    };

    // Reads the cached descriptors of the device folder now; null when the folder
    // holds no device descriptor.
    static std::shared_ptr<LinuxUSBDevice> Open(SysfsDevicePtr folder, std::shared_ptr<Context> context);
    ~LinuxUSBDevice() override;

    bool DeviceRequest(const USBSetupPacket& setup, std::span<std::uint8_t> data, std::size_t& returned,
                       boost::system::error_code& ec) override;
    bool GetConfigurationDescriptor(std::uint8_t index, std::vector<std::uint8_t>& out,
                                    boost::system::error_code& ec) override;
    bool GetConfiguration(std::uint8_t& value, boost::system::error_code& ec) override;
    bool GetNumberOfConfigurations(std::uint8_t& count, boost::system::error_code& ec) override;
    // Not offered: a reset needs root and may make the device re-enumerate again and
    // again; the error is operation_not_supported.
    bool ReEnumerate(boost::system::error_code& ec) override;

private:
    LinuxUSBDevice(SysfsDevicePtr folder, std::shared_ptr<Context> context, sysfs::DescriptorSets descriptors);

    // The answer the kernel's copies give, or false when they hold none.
    bool AnswerFromKernel(std::uint8_t type, std::uint8_t index, std::vector<std::uint8_t>& out) const;
    // The string descriptor of `index` from the texts sysfs holds.
    bool StringFromKernel(std::uint8_t index, std::vector<std::uint8_t>& out) const;
    // A decimal attribute of 0..255; with `emptyIsZero` an empty one reads as 0.
    bool ReadByteAttribute(const char* name, bool emptyIsZero, std::uint8_t& out, boost::system::error_code& ec) const;
    bool ControlTransfer(const USBSetupPacket& setup, std::span<std::uint8_t> data, std::size_t& returned,
                         boost::system::error_code& ec);

    const SysfsDevicePtr m_folder;
    const std::shared_ptr<Context> m_context;
    const sysfs::DescriptorSets m_descriptors;
    std::mutex m_mutex;
    int m_usbfs = -1;           // opened on the first request that needs it
    bool m_usbfsTried = false;  // and tried only once
};

}  // namespace qdrm::platform
