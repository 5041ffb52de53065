#pragma once
// A 16-byte container id (or platform capability UUID) as text: "{", the bytes in
// stored order as lower-case hex, "-" after the 5th, 7th, 9th and 11th byte, "}".
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace qdrm::usb {

inline std::string ContainerIDText(std::span<const std::uint8_t, 16> bytes) {
    std::string text = "{";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    }
    text += '}';
    return text;
}

}  // namespace qdrm::usb
