#pragma once
// What a USB device says of itself in its device descriptor and strings.
#include <cstdint>
#include <string>

namespace qdrm::api {

struct USBDeviceIdentity {
    std::uint16_t m_vendorID = 0;
    std::uint16_t m_productID = 0;
    std::uint16_t m_usbVersion = 0;  // BCD, as in the device descriptor (0x0210 for USB 2.1)
    std::string m_vendor;
    std::string m_product;
    std::string m_serialNumber;
};

}  // namespace qdrm::api
