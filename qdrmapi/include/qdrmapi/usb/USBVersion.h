#pragma once
// The USB specification release a device follows, as binary-coded decimal like the
// device descriptor's bcdUSB (0x0200 = USB 2.0, 0x0210 = 2.1, 0x0300 = 3.0).
#include <compare>
#include <cstdint>
#include <cstdio>

namespace qdrm::api {

struct USBVersion {
    std::uint16_t m_version = 0;

    // "USB 2.0", or "2.0" when bare. A minor part that is a multiple of ten prints as
    // one digit (0x0250 is 2.5), one of 1..9 with two (0x0201 is 2.01). The text is
    // written into `out` (any text with assign and c_str), which is returned.
    template <typename Text>
    const char* ToString(Text& out, bool bare) const {
        const unsigned high = m_version >> 8;
        const unsigned low = m_version & 0xFFu;
        const unsigned major = (high >> 4) * 10 + (high & 0xFu);
        unsigned minor = (low >> 4) * 10 + (low & 0xFu);
        int width = 1;
        if (minor % 10 == 0)
            minor /= 10;
        else if (minor < 10)
            width = 2;
        char text[24];
        const int length = std::snprintf(text, sizeof text, bare ? "%u.%0*u" : "USB %u.%0*u", major, width, minor);
        out.assign(text, static_cast<std::size_t>(length));
        return out.c_str();
    }

    // The release as a number: 0x0210 is 2.1, 0x0201 is 2.01, 0x0300 is 3.
    double AsNumber() const {
        const unsigned major = ((m_version >> 12) & 0xFu) * 10 + ((m_version >> 8) & 0xFu);
        const unsigned minor = ((m_version >> 4) & 0xFu) * 10 + (m_version & 0xFu);
        return minor == 0 ? static_cast<double>(major) : major + minor / 100.0;
    }

    friend auto operator<=>(const USBVersion&, const USBVersion&) = default;
};

// For change-detection hashes: the raw value.
inline std::uint64_t HashValue(USBVersion version) noexcept { return version.m_version; }

}  // namespace qdrm::api
