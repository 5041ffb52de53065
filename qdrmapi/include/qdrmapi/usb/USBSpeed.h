#pragma once
// A USB link speed: a value and its unit (0 bit/s, 1 Kbit/s, 2 Mbit/s, 3 Gbit/s).
#include <cstdint>

namespace qdrm::api {

struct USBSpeed {
    std::uint32_t m_value = 0;
    std::uint8_t m_unit = 0;

    // {0, 0}: the speed is not known.
    bool IsUnknown() const { return m_value == 0 && m_unit == 0; }
    friend bool operator==(const USBSpeed&, const USBSpeed&) = default;
};

}  // namespace qdrm::api
