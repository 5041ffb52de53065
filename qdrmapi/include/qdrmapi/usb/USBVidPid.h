#pragma once
// A USB vendor id and product id.
#include <cstdint>

namespace qdrm::api {

struct USBVidPid {
    std::uint16_t m_vendorID = 0;
    std::uint16_t m_productID = 0;

    friend bool operator==(const USBVidPid&, const USBVidPid&) = default;
};

}  // namespace qdrm::api
