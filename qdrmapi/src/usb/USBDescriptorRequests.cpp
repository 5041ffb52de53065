/*
 * Asks a USB device for its descriptors through the interface object the identifier carries.
 * Device, BOS and string descriptors go out as standard GET_DESCRIPTOR control requests built by
 * one helper, while configuration descriptors and configuration numbers come from dedicated calls
 * of that interface. A missing interface or a failed request ends in false or a null pointer, and
 * the error code is dropped. The string reader remembers the device's language in the identifier,
 * so later string requests through the same identifier can skip that lookup.
 */
#include "qdrmapi/usb/USBDescriptorRequests.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Utf16.h"

namespace qdrm::usb::ioctl {

namespace {

constexpr std::uint8_t kDeviceToHost = 0x80;
constexpr std::uint8_t kGetDescriptor = 0x06;
// Also the limit for a BOS set: one whose wTotalLength is above 1024 cannot match the returned
// count and is rejected.
constexpr std::size_t kDescriptorBuffer = 1024;
// bLength is a single byte, so no string descriptor is longer than 255 bytes.
constexpr std::size_t kStringBuffer = 256;

// GET_DESCRIPTOR into a zeroed buffer; the number of bytes returned, or nothing.
bool RequestDescriptor(const USBGetDescriptorIdentifier& identifier, std::uint16_t value, std::uint16_t index,
                       std::span<std::uint8_t> buffer, std::size_t& returned) {
    if (!identifier.m_deviceInterface) return false;
    std::fill(buffer.begin(), buffer.end(), 0);
    const platform::USBSetupPacket setup{kDeviceToHost, kGetDescriptor, value, index,
                                         static_cast<std::uint16_t>(buffer.size())};
    boost::system::error_code ec;
    if (!identifier.m_deviceInterface->DeviceRequest(setup, buffer, returned, ec)) return false;
    // The clamp lets callers use the count as an end offset into the buffer, as GetBOSDescriptor
    // does when it copies.
    returned = std::min(returned, buffer.size());
    return true;
}

}  // namespace

bool GetDeviceDescriptor(const USBGetDescriptorIdentifier& identifier, USBDescriptorDevice& out) {
    std::array<std::uint8_t, kDescriptorBuffer> buffer;
    std::size_t returned = 0;
    // wValue carries the descriptor type in its high byte and the index in its low byte, so type 1
    // with index 0 is 0x0100.
    if (!RequestDescriptor(identifier, USBDescriptorTypeDevice << 8, 0, buffer, returned)) return false;
    // The buffer was zeroed, so a short answer leaves zeros behind its last byte.
    std::memcpy(&out, buffer.data(), sizeof out);
    return true;
}

std::shared_ptr<const ConfigurationContainer> GetConfigDescriptor(const USBGetDescriptorIdentifier& identifier,
                                                                  std::uint8_t index) {
    if (!identifier.m_deviceInterface) return nullptr;
    std::vector<std::uint8_t> bytes;
    boost::system::error_code ec;
    if (!identifier.m_deviceInterface->GetConfigurationDescriptor(index, bytes, ec) || bytes.empty()) return nullptr;
    // Bytes 2 and 3 are wTotalLength, little-endian: 0x20 0x00 on a 64-byte answer keeps 32 bytes.
    // The minimum stops the resize from growing the vector when the device claims more than it
    // sent.
    if (bytes.size() >= 4) bytes.resize(std::min<std::size_t>(bytes.size(), bytes[2] | (bytes[3] << 8)));
    return std::make_shared<const ConfigurationContainer>(std::move(bytes));
}

std::shared_ptr<const BOSContainer> GetBOSDescriptor(const USBGetDescriptorIdentifier& identifier) {
    std::array<std::uint8_t, kDescriptorBuffer> buffer;
    std::size_t returned = 0;
    if (!RequestDescriptor(identifier, USBDescriptorTypeBOS << 8, 0, buffer, returned)) return nullptr;
    // A BOS set is taken only when it is complete: the header must have the right length and type,
    // and wTotalLength must equal the bytes returned. The size test comes first because the later
    // ones read the header.
    if (returned < sizeof(USBDescriptorBOS) || buffer[0] != sizeof(USBDescriptorBOS) ||
        buffer[1] != USBDescriptorTypeBOS || returned != (buffer[2] | (std::size_t{buffer[3]} << 8)))
        return nullptr;
    return std::make_shared<const BOSContainer>(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + returned));
}

bool GetCurrentAndNumConfigurations(const USBGetDescriptorIdentifier& identifier, std::uint8_t& current,
                                    std::uint8_t& count) {
    if (!identifier.m_deviceInterface) return false;
    boost::system::error_code ec;
    // The count is requested only after the current configuration was read, so both outputs are
    // meaningful only when the result is true.
    return identifier.m_deviceInterface->GetConfiguration(current, ec) &&
           identifier.m_deviceInterface->GetNumberOfConfigurations(count, ec);
}

bool GetStringDescriptor(USBGetDescriptorIdentifier& identifier, std::string& out, std::uint16_t index) {
    if (!identifier.m_deviceInterface) return false;
    std::size_t returned = 0;
    // Zero means no language is known yet. String index 0 returns a list of language codes, the
    // first in bytes 2 and 3: 0x09 0x04 gives 0x0409. If this request fails the field stays zero,
    // the text is requested with language 0, and the next call asks again.
    if (identifier.m_languageID == 0) {
        std::array<std::uint8_t, 4> languages;
        if (RequestDescriptor(identifier, USBDescriptorTypeString << 8, 0, languages, returned) && returned >= 4)
            identifier.m_languageID = static_cast<std::uint16_t>(languages[2] | (languages[3] << 8));
    }
    std::array<std::uint8_t, kStringBuffer> buffer;
    // The mask keeps a wide index from running into the type in the high byte.
    const auto value = static_cast<std::uint16_t>((USBDescriptorTypeString << 8) | (index & 0xFF));
    if (!RequestDescriptor(identifier, value, identifier.m_languageID, buffer, returned)) {
        out.clear();
        return false;
    }
    // The text is what both bLength and the answer hold: a device may claim more.
    const std::size_t end = std::min<std::size_t>(buffer[0], returned);
    // The first two bytes are bLength and the type. A bLength of 10 with 10 bytes returned leaves
    // 8 bytes, or four UTF-16 units; an end of 2 or less gives an empty text and still counts as
    // success.
    out = end > 2 ? Utf16LEToUtf8(std::span<const std::uint8_t>(buffer).subspan(2, end - 2)) : std::string();
    return true;
}

}  // namespace qdrm::usb::ioctl
