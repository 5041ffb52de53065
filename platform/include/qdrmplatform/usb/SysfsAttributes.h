#pragma once
// Readers of the texts Linux shows for USB devices in sysfs: attribute values, the
// kernel's names of USB devices and interfaces, and the cached descriptor file. They
// take whatever a file holds and refuse what does not have the expected form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::platform::sysfs {

// An attribute's value without the line end and the blanks around it.
std::string_view Trim(std::string_view text);

// Hexadecimal digits, "0x" allowed first ("18d1", "0x8086"); nothing above `maximum`.
std::optional<std::uint32_t> ParseHex(std::string_view text, std::uint32_t maximum);
// Decimal digits only.
std::optional<std::uint64_t> ParseDecimal(std::string_view text);
// The USB version as the kernel writes bcdUSB (" 2.10") into binary-coded decimal (0x0210).
std::optional<std::uint16_t> ParseUSBVersion(std::string_view text);
// The link speed in Mbit/s as the kernel writes it ("1.5", "12", "480", "5000",
// "10000", "20000", "40000") as the speed code 0..6 (low .. 40 Gbit/s).
std::optional<std::uint8_t> ParseSpeedCode(std::string_view text);

// A USB device as the kernel names it: "usb3" is the root hub of bus 3 (no ports),
// "3-1.4.2" the device behind ports 1, 4 and 2 of bus 3.
struct USBDeviceName {
    std::uint32_t m_bus = 0;
    std::vector<std::uint32_t> m_ports;

    bool IsRootHub() const { return m_ports.empty(); }
    friend bool operator==(const USBDeviceName&, const USBDeviceName&) = default;
};
std::optional<USBDeviceName> ParseUSBDeviceName(std::string_view name);
// An interface of a USB device ("3-1.4:1.0", "3-0:1.0" for a root hub): the name of
// its device ("3-1.4", "usb3").
std::optional<std::string_view> InterfaceDeviceName(std::string_view name);
// The 32-bit location of a device: the bus in the top byte, then one nibble per port
// from bit 20 down. None for a root hub, a bus above 255, a port above 15 or more
// than six ports.
std::optional<std::uint32_t> LocationFromName(const USBDeviceName& name);
// The name of the device on port `port` of the hub named `hub` ("usb3" or "3-1").
std::string ChildDeviceName(std::string_view hub, std::uint32_t port);

// The kernel's copy of a device's descriptors: the device descriptor followed by the
// descriptor set of every configuration, each as long as its wTotalLength says (cut
// at the end of the file). Empty when the file does not start with a device
// descriptor; configurations end at the first that is not one.
struct DescriptorSets {
    std::vector<std::uint8_t> m_device;
    std::vector<std::vector<std::uint8_t>> m_configurations;
};
DescriptorSets SplitDescriptors(std::span<const std::uint8_t> bytes);

}  // namespace qdrm::platform::sysfs
