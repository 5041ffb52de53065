#pragma once
// UTF-16LE bytes from a device (string descriptors, platform capability data) as UTF-8.
#include <cstdint>
#include <span>
#include <string>

namespace qdrm::usb {

// Decodes whole 16-bit units (an odd last byte is ignored); a surrogate without its
// partner becomes U+FFFD.
std::string Utf16LEToUtf8(std::span<const std::uint8_t> bytes);

}  // namespace qdrm::usb
