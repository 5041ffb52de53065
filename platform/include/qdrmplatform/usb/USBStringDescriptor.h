#pragma once
// A USB string descriptor made from a text, as a device would answer for it.
#include <cstdint>
#include <string_view>
#include <vector>

namespace qdrm::platform {

// bLength, the string type and the text as UTF-16LE. False (nothing made) for text
// that is not UTF-8 or does not fit one descriptor.
bool MakeUSBStringDescriptor(std::string_view utf8, std::vector<std::uint8_t>& out);

}  // namespace qdrm::platform
