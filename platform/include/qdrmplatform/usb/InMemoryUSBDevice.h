#pragma once
// A USB device held in memory, for tests and simulated setups: it answers standard
// GET_DESCRIPTOR requests from the descriptors it was given, exactly as many bytes as
// asked for and as it holds, and fails requests for descriptors it lacks, as a
// device stalls them. Failures can be injected; every request is recorded.
//
// Fixture text (LoadFixture), one item per line, "#" starting a comment:
//   device | configuration | bos | string N      a descriptor; its bytes follow as hex
//                                                (pairs of digits, spaces anywhere
//                                                between pairs) on this and later lines
//   text N <UTF-8 text>                          string descriptor N made from the text
//                                                (the rest of the line, no comment)
//   current-configuration N                      bConfigurationValue of the active one
//   number-of-configurations N
// Configurations get indexes 0, 1, ... in the order they appear; string 0 is the
// LANGID list.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qdrmplatform/usb/USBDeviceAccess.h"

namespace qdrm::platform {

class InMemoryUSBDevice : public IUSBDeviceAccess {
public:
    using Bytes = std::vector<std::uint8_t>;

    void SetDeviceDescriptor(Bytes bytes);
    void AddConfiguration(Bytes descriptorSet);
    void SetBOS(Bytes descriptorSet);
    void SetStringDescriptor(std::uint8_t index, Bytes descriptor);
    // String descriptor `index` holding the UTF-8 text as UTF-16LE. False (nothing
    // stored) for text that is not UTF-8 or does not fit one descriptor.
    bool SetString(std::uint8_t index, std::string_view utf8);
    // Without a value the request fails. Defaults: the first configuration's
    // bConfigurationValue, and bNumConfigurations of the device descriptor.
    void SetCurrentConfiguration(std::optional<std::uint8_t> value);
    void SetNumberOfConfigurations(std::optional<std::uint8_t> count);
    // The next `times` GET_DESCRIPTOR requests for descriptor (type, index) fail;
    // a negative count makes all of them fail.
    void FailDescriptorRequests(std::uint8_t type, std::uint8_t index, int times);

    // False with a message naming the line; what was read before it is kept.
    bool LoadFixture(std::string_view text, std::string& error);

    std::vector<USBSetupPacket> Requests() const;
    int ReEnumerations() const;

    bool DeviceRequest(const USBSetupPacket& setup, std::span<std::uint8_t> data, std::size_t& returned,
                       boost::system::error_code& ec) override;
    bool GetConfigurationDescriptor(std::uint8_t index, std::vector<std::uint8_t>& out,
                                    boost::system::error_code& ec) override;
    bool GetConfiguration(std::uint8_t& value, boost::system::error_code& ec) override;
    bool GetNumberOfConfigurations(std::uint8_t& count, boost::system::error_code& ec) override;
    bool ReEnumerate(boost::system::error_code& ec) override;

private:
    const Bytes* FindDescriptor(std::uint8_t type, std::uint8_t index) const;

    mutable std::mutex m_mutex;
    Bytes m_device;
    std::vector<Bytes> m_configurations;
    std::optional<Bytes> m_bos;
    std::map<std::uint8_t, Bytes> m_strings;
    std::optional<std::optional<std::uint8_t>> m_currentConfiguration;  // outer: set at all
    std::optional<std::optional<std::uint8_t>> m_numberOfConfigurations;
    std::map<std::pair<std::uint8_t, std::uint8_t>, int> m_failures;
    std::vector<USBSetupPacket> m_requests;
    int m_reEnumerations = 0;
};

// Hex digit pairs, white space allowed between pairs, into bytes appended to `out`.
// False at the first character that does not belong.
bool AppendHexBytes(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace qdrm::platform
