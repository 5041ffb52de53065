#pragma once
// What the service asks of one USB device: control requests with a data stage from
// the device (descriptor reads), the configuration descriptors the system cached at
// enumeration, the active configuration, the number of configurations, and a
// re-enumeration. A backing over the operating system and one held in memory for
// tests implement it.
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qdrm::platform {

// The setup stage of a control request; the data stage's length is wLength.
struct USBSetupPacket {
    std::uint8_t m_requestType = 0;  // bmRequestType: 0x80 = device to host, standard, device
    std::uint8_t m_request = 0;      // bRequest: 0x06 = GET_DESCRIPTOR
    std::uint16_t m_value = 0;       // wValue: descriptor type in the high byte, index in the low byte
    std::uint16_t m_index = 0;       // wIndex: LANGID for string descriptors
    std::uint16_t m_length = 0;      // wLength
};

class IUSBDeviceAccess {
public:
    virtual ~IUSBDeviceAccess() = default;

    // Sends a device-to-host request; `data` holds at least setup.m_length bytes.
    // `returned` is the number of bytes the device sent (never above m_length).
    virtual bool DeviceRequest(const USBSetupPacket& setup, std::span<std::uint8_t> data, std::size_t& returned,
                               boost::system::error_code& ec) = 0;
    // The descriptor set of the configuration with this index (0-based), as the
    // system keeps it from enumeration; no request reaches the device.
    virtual bool GetConfigurationDescriptor(std::uint8_t index, std::vector<std::uint8_t>& out,
                                            boost::system::error_code& ec) = 0;
    // bConfigurationValue of the active configuration (0: not configured).
    virtual bool GetConfiguration(std::uint8_t& value, boost::system::error_code& ec) = 0;
    virtual bool GetNumberOfConfigurations(std::uint8_t& count, boost::system::error_code& ec) = 0;
    // Makes the system enumerate the device again, as if it had been replugged.
    virtual bool ReEnumerate(boost::system::error_code& ec) = 0;
};

using USBDeviceAccessPtr = std::shared_ptr<IUSBDeviceAccess>;

}  // namespace qdrm::platform
