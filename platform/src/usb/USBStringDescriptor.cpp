/*
 * Builds the bytes of a USB string descriptor from UTF-8 text. The text is first decoded and
 * checked in full into UTF-16 units, and only then written out behind a length byte and a type
 * byte, so malformed or too long text leaves the caller's vector as it was.
 */
#include "qdrmplatform/usb/USBStringDescriptor.h"
#include "usb/USBStandardRequests.h"

namespace qdrm::platform {

namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) to UTF-16.
bool Utf8ToUtf16(std::string_view text, std::vector<std::uint16_t>& units) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        std::size_t extra = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;  // cut short
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // The count of extra bytes picks the smallest code that needs that many: C0 80 decodes to
        // 0, which is below 0x80, and is refused as overlong.
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into the pair D83D DE00.
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

bool MakeUSBStringDescriptor(std::string_view utf8, std::vector<std::uint8_t>& out) {
    std::vector<std::uint16_t> units;
    // The length byte counts itself, the type byte and two bytes per unit, so 126 units (254
    // bytes) are the most that fit; a character above U+FFFF uses two of them.
    if (!Utf8ToUtf16(utf8, units) || 2 + 2 * units.size() > 0xFF) return false;
    out.assign({static_cast<std::uint8_t>(2 + 2 * units.size()), kStringType});
    for (const std::uint16_t unit : units) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return true;
}

}  // namespace qdrm::platform
