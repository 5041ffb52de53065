#pragma once
// A umockdev test bed: a sysfs tree (and /dev nodes) in a temporary folder, filled
// from umockdev's device description text. Programs run with umockdev's preload
// library see it as /sys and /dev and get its uevents on their netlink sockets.
#include <umockdev.h>

#include <array>
#include <filesystem>
#include <string>

#include "TempFolder.h"
#include "qdrmplatform/usb/InMemoryUSBDevice.h"

namespace qdrm::test {

class DeviceTestbed {
public:
    DeviceTestbed() : m_testbed(umockdev_testbed_new()) {}
    ~DeviceTestbed() { g_object_unref(m_testbed); }
    DeviceTestbed(const DeviceTestbed&) = delete;
    DeviceTestbed& operator=(const DeviceTestbed&) = delete;

    UMockdevTestbed* Get() const { return m_testbed; }

    // Devices described in umockdev's text format ("P:", "A:", "E:", "L:", "N:" lines).
    bool Add(const std::string& text, std::string& error) {
        GError* failure = nullptr;
        if (umockdev_testbed_add_from_string(m_testbed, text.c_str(), &failure)) return true;
        error = failure->message;
        g_error_free(failure);
        return false;
    }
    bool AddFile(const std::filesystem::path& file, std::string& error) { return Add(TempFolder::Read(file), error); }

    // The test bed's sysfs folder as it really is on disk.
    std::filesystem::path SysDir() const {
        gchar* folder = umockdev_testbed_get_sys_dir(m_testbed);
        const std::filesystem::path path = folder;
        g_free(folder);
        return path;
    }

    // Gives the device ("/sys/devices/...") the descriptors of a .usb fixture as the
    // kernel's copies: `descriptors`, and `bos_descriptors` when it has a BOS.
    bool AddDescriptors(const std::string& device, const std::filesystem::path& usbFile, std::string& error) {
        platform::InMemoryUSBDevice source;
        if (!source.LoadFixture(TempFolder::Read(usbFile), error)) return false;
        std::array<std::uint8_t, 4096> buffer{};
        std::size_t returned = 0;
        boost::system::error_code ec;
        std::vector<std::uint8_t> file;
        if (!source.DeviceRequest({0x80, 0x06, 0x0100, 0, 18}, buffer, returned, ec)) {
            error = usbFile.string() + ": no device descriptor";
            return false;
        }
        file.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(returned));
        std::vector<std::uint8_t> configuration;
        for (std::uint8_t index = 0; source.GetConfigurationDescriptor(index, configuration, ec); ++index)
            file.insert(file.end(), configuration.begin(), configuration.end());
        umockdev_testbed_set_attribute_binary(m_testbed, device.c_str(), "descriptors", file.data(),
                                              static_cast<gint>(file.size()));
        if (source.DeviceRequest({0x80, 0x06, 0x0F00, 0, 4096}, buffer, returned, ec))
            umockdev_testbed_set_attribute_binary(m_testbed, device.c_str(), "bos_descriptors", buffer.data(),
                                                  static_cast<gint>(returned));
        return true;
    }

    void Uevent(const std::string& device, const char* action) {
        umockdev_testbed_uevent(m_testbed, device.c_str(), action);
    }
    void Remove(const std::string& device) { umockdev_testbed_remove_device(m_testbed, device.c_str()); }

private:
    UMockdevTestbed* const m_testbed;
};

}  // namespace qdrm::test
