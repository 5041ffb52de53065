#pragma once
// Descriptor requests to one USB device. None retries and none logs: a failure is the
// result (false or null).
#include <cstdint>
#include <memory>
#include <string>

#include "qdrmapi/usb/USBDescriptorListContainer.h"
#include "qdrmapi/usb/USBDescriptorTypes.h"
#include "qdrmplatform/registry/RegistryEntry.h"
#include "qdrmplatform/usb/USBDeviceAccess.h"

namespace qdrm::usb::ioctl {

// What the requests of one device go to, made by the scan for that device.
struct USBGetDescriptorIdentifier {
    platform::USBDeviceAccessPtr m_deviceInterface;  // may be null: then every request fails
    platform::RegistryEntryPtr m_registryEntry;
    std::uint16_t m_languageID = 0;  // LANGID of string requests, learnt on first use
};

using ConfigurationContainer = USBDescriptorListContainer<USBDescriptorConfiguration>;
using BOSContainer = USBDescriptorListContainer<USBDescriptorBOS>;

// GET_DESCRIPTOR for the device descriptor; its first 18 bytes into `out`.
bool GetDeviceDescriptor(const USBGetDescriptorIdentifier& identifier, USBDescriptorDevice& out);
// The cached descriptor set of the configuration with this index, cut to its
// wTotalLength; null when there is none.
std::shared_ptr<const ConfigurationContainer> GetConfigDescriptor(const USBGetDescriptorIdentifier& identifier,
                                                                  std::uint8_t index);
// GET_DESCRIPTOR for the BOS set; null unless the answer is a whole BOS set: at least
// the 5-byte BOS descriptor, and exactly its wTotalLength bytes.
std::shared_ptr<const BOSContainer> GetBOSDescriptor(const USBGetDescriptorIdentifier& identifier);
// The active configuration's value and the number of configurations.
bool GetCurrentAndNumConfigurations(const USBGetDescriptorIdentifier& identifier, std::uint8_t& current,
                                    std::uint8_t& count);
// The text of string descriptor `index` as UTF-8. The first request learns the
// device's first LANGID; a failed LANGID request is tried again next time. On
// failure `out` is emptied.
bool GetStringDescriptor(USBGetDescriptorIdentifier& identifier, std::string& out, std::uint16_t index);

}  // namespace qdrm::usb::ioctl
