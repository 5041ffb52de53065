#pragma once
// A USB link speed: a value and its unit (0 bit/s, 1 Kbit/s, 2 Mbit/s, 3 Gbit/s;
// binary multiples, so low speed is 1536 Kbit/s).
#include <cstddef>
#include <cstdint>

#include "qdrmapi/usb/USBVersion.h"

namespace qdrm::api {

struct USBSpeed {
    std::uint32_t m_value = 0;
    std::uint8_t m_unit = 0;

    // {0, 0}: the speed is not known.
    bool IsUnknown() const { return m_value == 0 && m_unit == 0; }
    // value x 2^(10 x unit); 0 for a unit above 3.
    std::uint64_t GetBitsPerSecond() const;

    // The speed code the system reports for a device (0 low, 1 full, 2 high,
    // 3 SuperSpeed, 4..6 SuperSpeedPlus 10, 20 and 40 Gbit/s); {0, 0} above 6.
    static USBSpeed FromSpeedCode(std::uint32_t code);

    // "480 Mbps" (spaced) or "480Mbps"; low speed as "1.5 Mbps"; "Unknown" for a unit
    // above 3. Written into `out` (any text with assign and c_str), which is returned.
    template <typename Text>
    const char* ToString(Text& out, bool spaced) const {
        char text[32];
        out.assign(text, FormatText(text, sizeof text, spaced));
        return out.c_str();
    }
    // "Low", "Full", "High", "SuperSpeed USB 5Gbps", or "USB4® 40Gbps" for a device of
    // USB 4 or later; "0 Bps" for a unit above 3.
    template <typename Text>
    const char* Description(Text& out, USBVersion version) const {
        char text[32];
        out.assign(text, FormatDescription(text, sizeof text, version));
        return out.c_str();
    }

    friend bool operator==(const USBSpeed&, const USBSpeed&) = default;

private:
    std::size_t FormatText(char* text, std::size_t size, bool spaced) const;
    std::size_t FormatDescription(char* text, std::size_t size, USBVersion version) const;
};

inline constexpr USBSpeed USBDeviceSpeedUnknown{0, 0};
inline constexpr USBSpeed USBDeviceSpeedLow{1536, 1};
inline constexpr USBSpeed USBDeviceSpeedFull{12, 2};
inline constexpr USBSpeed USBDeviceSpeedHigh{480, 2};
inline constexpr USBSpeed USBDeviceSpeedSuper{5, 3};
inline constexpr USBSpeed USBDeviceSpeedSuperPlus{10, 3};

}  // namespace qdrm::api
