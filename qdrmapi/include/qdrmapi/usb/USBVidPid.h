#pragma once
// A USB vendor id and product id.
#include <cstdint>

namespace qdrm::api {

struct USBVidPid {
    std::uint16_t m_vendorID = 0;
    std::uint16_t m_productID = 0;

    friend bool operator==(const USBVidPid&, const USBVidPid&) = default;
};

// The serial bridge (FTDI) that carries a hub's control link.
inline constexpr USBVidPid kSerialBridge{0x0403, 0x6015};

}  // namespace qdrm::api
