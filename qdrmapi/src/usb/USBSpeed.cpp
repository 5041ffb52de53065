/*
 * Converts a speed, kept as a number and a unit from 0 (bits) to 3 (giga), to bits per second and
 * to text, and builds one from a numeric speed code. The text methods write into the caller's
 * buffer and return the length stored there, without the terminator.
 */
#include "qdrmapi/usb/USBSpeed.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace qdrm::api {

namespace {

// std::snprintf returns the length the full text needs, or a negative number on error, so a cut
// text is counted as size - 1. The size must be at least 1.
std::size_t Written(int length, std::size_t size) {
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), size - 1);
}

}  // namespace

std::uint64_t USBSpeed::GetBitsPerSecond() const {
    if (m_unit > 3) return 0;
    // Units step by 1024: {480, 2} gives 480 << 20 = 503316480.
    return std::uint64_t{m_value} << (10 * m_unit);
}

USBSpeed USBSpeed::FromSpeedCode(std::uint32_t code) {
    static constexpr USBSpeed kByCode[] = {USBDeviceSpeedLow,
                                           USBDeviceSpeedFull,
                                           USBDeviceSpeedHigh,
                                           USBDeviceSpeedSuper,
                                           USBDeviceSpeedSuperPlus,
                                           {20, 3},
                                           {40, 3}};
    return code < std::size(kByCode) ? kByCode[code] : USBDeviceSpeedUnknown;
}

std::size_t USBSpeed::FormatText(char* text, std::size_t size, bool spaced) const {
    const char* space = spaced ? " " : "";
    // 1536 is 1.5 times 1024, the one speed shown with a fraction.
    if (m_unit == 1 && m_value == 1536) return Written(std::snprintf(text, size, "1.5%sMbps", space), size);
    static constexpr const char* kFormats[] = {"%u%sBps", "%u%sKbps", "%u%sMbps", "%u%sGbps"};
    if (m_unit >= std::size(kFormats)) return Written(std::snprintf(text, size, "Unknown"), size);
    return Written(std::snprintf(text, size, kFormats[m_unit], m_value, space), size);
}

std::size_t USBSpeed::FormatDescription(char* text, std::size_t size, USBVersion version) const {
    switch (m_unit) {
        case 0:
        case 1: return Written(std::snprintf(text, size, "Low"), size);
        case 2: return Written(std::snprintf(text, size, m_value == 480 ? "High" : "Full"), size);
        case 3:
            return Written(
                std::snprintf(text, size, version.m_version < 0x0400 ? "SuperSpeed USB %uGbps" : "USB4\u00AE %uGbps",
                              m_value),
                size);
        default: return Written(std::snprintf(text, size, "0 Bps"), size);
    }
}

}  // namespace qdrm::api
