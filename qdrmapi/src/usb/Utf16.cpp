/*
 * Turns little-endian UTF-16 bytes into UTF-8: each unit, or surrogate pair, becomes one code
 * point that AppendUtf8 writes as one to four bytes.
 */
#include "Utf16.h"

namespace qdrm::usb {

namespace {

void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        // For example, 0x20AC becomes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

std::string Utf16LEToUtf8(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    const std::size_t units = bytes.size() / 2;
    const auto unit = [&bytes](std::size_t i) -> std::uint32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
    std::string out;
    // Enough for pure ASCII; other text makes the string grow.
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t first = unit(i);
        // The test of i + 1 comes first, so that unit is never called past the end.
        if (first >= 0xD800 && first <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            AppendUtf8(out, 0x10000 + ((first - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (first >= 0xD800 && first <= 0xDFFF) {
            // Only this unit is used up: D800 0041 gives U+FFFD and then "A".
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, first);
        }
    }
    return out;
}

}  // namespace qdrm::usb
