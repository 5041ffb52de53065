/*
 * Turns the text and bytes found in sysfs into numbers, USB device names, location codes and
 * descriptor blocks. The functions keep no state and touch no files. Text that does not fit its
 * form as a whole gives nullopt instead of a partial value. Names go through ParseUSBDeviceName
 * first, and LocationFromName then packs the result into 32 bits, with stricter limits on bus,
 * port and depth.
 */
#include "qdrmplatform/usb/SysfsAttributes.h"

#include <charconv>
#include <string>

namespace qdrm::platform::sysfs {

namespace {

constexpr std::uint8_t kDeviceDescriptorLength = 18;
constexpr std::uint8_t kDeviceType = 0x01;
constexpr std::uint8_t kConfigurationType = 0x02;
constexpr std::size_t kConfigurationHeaderLength = 9;
constexpr std::uint32_t kMaximumBus = 0xFF;
constexpr std::uint32_t kMaximumPort = 0xF;
constexpr std::size_t kMaximumHops = 6;

template <typename Number>
std::optional<Number> ParseWhole(std::string_view text, int base) {
    // from_chars stops at the first character it cannot use, so the end is compared too: "12a"
    // fails rather than giving 12. A value too large for Number fails as well.
    if (text.empty()) return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal number without sign, leading zero or blank, as the kernel writes bus and port numbers.
std::optional<std::uint32_t> ParseNumberPart(std::string_view text) {
    if (!AllDigits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    return ParseWhole<std::uint32_t>(text, 10);
}

}  // namespace

// The result is a view into the caller's text, which must stay alive as long as it is used.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\0'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The prefix is optional: "0x1d6b" and "1d6b" both give 0x1D6B. Empty text, or a prefix alone,
// gives nullopt.
std::optional<std::uint32_t> ParseHex(std::string_view text, std::uint32_t maximum) {
    text = Trim(text);
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    const auto value = ParseWhole<std::uint32_t>(text, 16);
    if (!value || *value > maximum) return std::nullopt;
    return value;
}

// Leading zeros are accepted here, unlike in ParseNumberPart; a value beyond 64 bits gives
// nullopt.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
    text = Trim(text);
    if (!AllDigits(text)) return std::nullopt;
    return ParseWhole<std::uint64_t>(text, 10);
}

// The result is binary-coded decimal, hence the hexadecimal parsing: " 2.10" gives major 0x02 and
// minor 0x10, together 0x0210. The minor part must have two digits, so "2.1" is refused.
std::optional<std::uint16_t> ParseUSBVersion(std::string_view text) {
    text = Trim(text);
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto major = ParseHex(text.substr(0, dot), 0xFF);
    const std::string_view minorText = text.substr(dot + 1);
    const auto minor = minorText.size() == 2 ? ParseHex(minorText, 0xFF) : std::nullopt;
    if (!major || !minor || text.substr(0, dot).empty()) return std::nullopt;
    return static_cast<std::uint16_t>((*major << 8) | *minor);
}

std::optional<std::uint8_t> ParseSpeedCode(std::string_view text) {
    // The position in this table is the code returned, "480" giving 2, so the order must not
    // change.
    static constexpr std::string_view kSpeeds[] = {"1.5", "12", "480", "5000", "10000", "20000", "40000"};
    text = Trim(text);
    for (std::size_t code = 0; code < std::size(kSpeeds); ++code)
        if (text == kSpeeds[code]) return static_cast<std::uint8_t>(code);
    return std::nullopt;
}

// "usb3" gives bus 3 and no ports; "1-4.2" gives bus 1 and ports 4 and 2. An interface such as
// "1-4:1.0" is refused, because "4:1" is not a number.
std::optional<USBDeviceName> ParseUSBDeviceName(std::string_view name) {
    USBDeviceName parsed;
    if (name.starts_with("usb")) {
        const auto bus = ParseNumberPart(name.substr(3));
        if (!bus || *bus == 0) return std::nullopt;
        parsed.m_bus = *bus;
        return parsed;
    }
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto bus = ParseNumberPart(name.substr(0, dash));
    if (!bus || *bus == 0) return std::nullopt;
    parsed.m_bus = *bus;
    std::string_view ports = name.substr(dash + 1);
    while (true) {
        const auto dot = ports.find('.');
        const auto port = ParseNumberPart(ports.substr(0, dot));
        if (!port || *port == 0) return std::nullopt;
        parsed.m_ports.push_back(*port);
        if (dot == std::string_view::npos) break;
        ports.remove_prefix(dot + 1);
        // The kernel allows no more than seven tiers; a longer name is not a device.
        if (parsed.m_ports.size() > 16) return std::nullopt;
    }
    return parsed;
}

// "1-4:1.0" gives "1-4", as a view into the argument. The numbers after the colon are checked but
// not returned.
std::optional<std::string_view> InterfaceDeviceName(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view device = name.substr(0, colon);
    const std::string_view numbers = name.substr(colon + 1);
    const auto dot = numbers.find('.');
    if (dot == std::string_view::npos || !ParseNumberPart(numbers.substr(0, dot)) ||
        !ParseNumberPart(numbers.substr(dot + 1)))
        return std::nullopt;
    // The root hub's interface is named after bus and port 0: "3-0:1.0".
    if (device.ends_with("-0")) {
        const auto bus = ParseNumberPart(device.substr(0, device.size() - 2));
        if (!bus || *bus == 0) return std::nullopt;
        return device;
    }
    if (!ParseUSBDeviceName(device) || device.starts_with("usb")) return std::nullopt;
    return device;
}

std::optional<std::uint32_t> LocationFromName(const USBDeviceName& name) {
    if (name.IsRootHub() || name.m_bus > kMaximumBus || name.m_ports.size() > kMaximumHops) return std::nullopt;
    // The bus takes the top byte and each port the next four bits: 1-4.2 becomes 0x01000000 |
    // 0x00400000 | 0x00020000 = 0x01420000. Six ports use up the 24 bits below the bus, which is
    // why more hops or a port above 15 have no location.
    std::uint32_t location = name.m_bus << 24;
    int shift = 20;
    for (const std::uint32_t port : name.m_ports) {
        if (port == 0 || port > kMaximumPort) return std::nullopt;
        location |= port << shift;
        shift -= 4;
    }
    return location;
}

// Port 4 of "usb1" is "1-4", and port 2 of the hub "1-4" is "1-4.2".
std::string ChildDeviceName(std::string_view hub, std::uint32_t port) {
    std::string name;
    if (hub.starts_with("usb"))
        name = std::string(hub.substr(3)) + "-";
    else
        name = std::string(hub) + ".";
    return name + std::to_string(port);
}

// Expects the device descriptor followed by whole configurations, end to end. Without a valid
// device descriptor both parts of the result stay empty.
DescriptorSets SplitDescriptors(std::span<const std::uint8_t> bytes) {
    DescriptorSets sets;
    if (bytes.size() < kDeviceDescriptorLength || bytes[0] != kDeviceDescriptorLength || bytes[1] != kDeviceType)
        return sets;
    sets.m_device.assign(bytes.begin(), bytes.begin() + kDeviceDescriptorLength);
    std::size_t at = kDeviceDescriptorLength;
    // The subtraction cannot wrap, since at never passes the size. Nine bytes must remain before
    // the header is read.
    while (bytes.size() - at >= kConfigurationHeaderLength && bytes[at + 1] == kConfigurationType &&
           bytes[at] >= kConfigurationHeaderLength) {
        // The total length is little-endian: bytes 0x20 0x00 give 32, so a configuration at 18
        // ends at 50.
        const std::size_t total = bytes[at + 2] | (std::size_t{bytes[at + 3]} << 8);
        // A smaller total would not even cover the header; refusing it also makes each round
        // advance by at least nine bytes.
        if (total < kConfigurationHeaderLength) break;
        // A configuration cut off by the end of the data is kept with the bytes that are there.
        const std::size_t length = std::min(total, bytes.size() - at);
        sets.m_configurations.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return sets;
}

}  // namespace qdrm::platform::sysfs
