#pragma once
// Firmware versions: texts of two or three dot-separated decimal numbers, always
// compared through their encoded number.
#include <cstdint>
#include <string>
#include <string_view>

namespace qdrm::firmware_updater {

using FirmwareVersion = std::string;

// "a.b.c" gives a<<16 | b<<8 | c, "a.b" gives a<<16 | b<<8, anything else 0 (no
// version). The numbers are not masked, so a field above 255 spills into the next.
std::uint32_t EncodeFirmwareVersion(std::string_view version);

}  // namespace qdrm::firmware_updater
