#pragma once
// The raw descriptors of one USB node: the device descriptor, each configuration's
// descriptor set, the BOS set and the strings they refer to, and their JSON form.
// Filled while the scan builds the node, then only read (renderings may run on
// several threads at once).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qdrmapi/usb/USBDescriptorRequests.h"
#include "qdrmapi/usb/USBDescriptorTypes.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

class USBDescriptorStorage {
public:
    // How a rendering writes raw bytes ("RawBytes" keys are left out with None).
    enum class RawBytesMode { None = 0, Hex = 1, Base64 = 2 };

    explicit USBDescriptorStorage(const usb::USBDescriptorDevice& device) : m_device(device) {}

    const usb::USBDescriptorDevice& GetDeviceDescriptor() const { return m_device; }

    void SetBOS(std::shared_ptr<const usb::ioctl::BOSContainer> bos) { m_bos = std::move(bos); }
    const std::shared_ptr<const usb::ioctl::BOSContainer>& GetBOS() const { return m_bos; }

    // Keyed by bConfigurationValue.
    void SetConfiguration(std::uint8_t value, std::shared_ptr<const usb::ioctl::ConfigurationContainer> set) {
        m_configurations[value] = std::move(set);
    }
    const std::map<std::uint8_t, std::shared_ptr<const usb::ioctl::ConfigurationContainer>>& GetConfigurations() const {
        return m_configurations;
    }

    void SetCurrentConfiguration(std::int32_t value) { m_currentConfiguration = value; }
    std::int32_t GetCurrentConfiguration() const { return m_currentConfiguration; }

    // Reads and keeps string `index` unless it is 0 or already kept; a failed request
    // keeps an empty text, which is not asked for again.
    void AddStringDescriptor(usb::ioctl::USBGetDescriptorIdentifier& identifier, std::uint16_t index);
    // Keeps a text already read, unless the index is 0 or already kept.
    void AddStringDescriptor(std::uint16_t index, std::string text);
    // The kept text, or null.
    const std::string* FindString(std::uint16_t index) const;
    const std::map<std::uint16_t, std::string>& GetStrings() const { return m_strings; }

    // The container id of the BOS set's first ContainerID capability, in braces.
    bool GetContainerID(std::string& out) const;

    // Writes the descriptors into `target` (an object): the device descriptor's keys,
    // then "Strings" and "BOS" when there are any. False, with nothing written, when
    // the device descriptor's bcdUSB is 0.
    bool ToJson(json::ValueReference target, RawBytesMode mode) const;

private:
    usb::USBDescriptorDevice m_device;
    std::shared_ptr<const usb::ioctl::BOSContainer> m_bos;
    std::map<std::uint8_t, std::shared_ptr<const usb::ioctl::ConfigurationContainer>> m_configurations;
    std::map<std::uint16_t, std::string> m_strings;
    std::int32_t m_currentConfiguration = 0;
};

}  // namespace qdrm::api
