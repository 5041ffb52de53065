/*
 * Packs a dotted version into one comparable number: "1.2.3" gives 0x010203, "1.2" gives 0x010200,
 * and unreadable text gives 0. Ordering holds while the last two parts stay below 256.
 */
#include "firmware_updater/FirmwareVersion.h"

#include <cstdio>

namespace qdrm::firmware_updater {

std::uint32_t EncodeFirmwareVersion(std::string_view version) {
    const std::string text(version);
    int a = 0, b = 0, c = 0;
    if (std::sscanf(text.c_str(), "%d.%d.%d", &a, &b, &c) == 3)
        return static_cast<std::uint32_t>(a) << 16 | static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(c);
    if (std::sscanf(text.c_str(), "%d.%d", &a, &b) == 2)
        return static_cast<std::uint32_t>(a) << 16 | static_cast<std::uint32_t>(b) << 8;
    return 0;
}

}  // namespace qdrm::firmware_updater
