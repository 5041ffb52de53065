#pragma once
// One device event of the Linux kernel ("uevent"), as it arrives on a netlink socket:
// either the kernel's own form ("add@/devices/...", then KEY=VALUE fields, each ended
// by a NUL) or the form udev forwards ("libudev" header, then the same fields).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdrm::platform {

struct Uevent {
    std::string m_action;     // "add", "remove", "change", "bind", ...
    std::string m_devicePath;  // below the sysfs root: "/devices/pci0000:00/..."
    std::string m_subsystem;  // "usb", "tty", "pci", ...
    std::string m_deviceType;  // "usb_device", "usb_interface", ... ; may be empty
    std::vector<std::pair<std::string, std::string>> m_fields;  // every KEY=VALUE, in order

    // The value of the field `key`; empty when absent.
    std::string_view Field(std::string_view key) const;
    // The last component of the device path ("1-1.4").
    std::string_view DeviceName() const;
};

// Messages are never longer than this.
inline constexpr std::size_t kMaxUeventSize = 8192;

// False for anything that is not a whole event of one of the two forms: the header
// and the fields must agree on the action and the device path, and every event names
// its action, device path and subsystem. A device path must start with "/devices/"
// and hold no "." or ".." component.
bool ParseUevent(std::span<const std::uint8_t> message, Uevent& out);

}  // namespace qdrm::platform
