// USB descriptors from a device: read, check and render any bytes without crashing or
// reading past them.
//
// Input: the link speed code (low 3 bits of byte 0; bit 3 set: the BOS set is decoded as
// sent instead of being read through a request, which may refuse it), the current
// configuration value (byte 1), then sections of a tag byte, a 16-bit little-endian length and that many
// bytes: 'D' device descriptor, 'C' a configuration's descriptor set, 'B' BOS set,
// 'S' string descriptor (its index first). A section cut short ends the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qdrmapi/usb/USBDescriptorStorage.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Json.h"
#include "qdrmplatform/usb/InMemoryUSBDevice.h"

using namespace qdrm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto device = std::make_shared<platform::InMemoryUSBDevice>();
    device->SetCurrentConfiguration(data[1]);
    std::vector<platform::InMemoryUSBDevice::Bytes> configurations;
    platform::InMemoryUSBDevice::Bytes bos;
    for (size_t at = 2; at + 3 <= size;) {
        const uint8_t tag = data[at];
        const size_t length = data[at + 1] | (size_t{data[at + 2]} << 8);
        at += 3;
        if (at + length > size) break;
        platform::InMemoryUSBDevice::Bytes bytes(data + at, data + at + length);
        at += length;
        switch (tag) {
            case 'D': device->SetDeviceDescriptor(bytes); break;
            case 'C':
                configurations.push_back(bytes);
                device->AddConfiguration(std::move(bytes));
                break;
            case 'B':
                bos = bytes;
                if ((data[0] & 8) == 0) device->SetBOS(std::move(bytes));
                break;
            case 'S':
                if (!bytes.empty()) device->SetStringDescriptor(bytes[0], {bytes.begin() + 1, bytes.end()});
                break;
            default: break;
        }
    }

    usb::ioctl::USBGetDescriptorIdentifier identifier{device, nullptr, 0};
    auto node = std::make_shared<api::USBNode>();
    node->m_speed = api::USBSpeed::FromSpeedCode(data[0] & 7);
    usb::USBDescriptorDevice descriptor;
    if (usb::ioctl::GetDeviceDescriptor(identifier, descriptor)) {
        node->m_descriptors = std::make_shared<api::USBDescriptorStorage>(descriptor);
        node->m_usbVersion = {descriptor.bcdUSB};
    }
    api::USBTree::GetUSBConfigurationInformation(nullptr, identifier, node);
    // Each set is decoded once: through the request above, or as sent.
    if ((data[0] & 8) != 0) api::USBTree::DecodeBOSDescriptor(identifier, node, bos);
    if (const auto& storage = node->m_descriptors) {
        if (!bos.empty()) storage->SetBOS(std::make_shared<usb::ioctl::BOSContainer>(bos));
        for (size_t i = 0; i < configurations.size() && i < 8; ++i)
            storage->SetConfiguration(static_cast<uint8_t>(0xF0 + i),
                                      std::make_shared<usb::ioctl::ConfigurationContainer>(configurations[i]));
    }

    if (node->m_errors)
        for (const auto& error : *node->m_errors) (void)api::FormatUSBError(error);
    std::string containerID;
    node->GetContainerID(containerID);
    if (node->m_descriptors) {
        for (const auto mode : {api::USBDescriptorStorage::RawBytesMode::None,
                                api::USBDescriptorStorage::RawBytesMode::Hex,
                                api::USBDescriptorStorage::RawBytesMode::Base64}) {
            json::DocumentCreator document;
            node->m_descriptors->ToJson(json::ValueReference(document), mode);
            (void)json::ToString(document.GetDocument(), false);
        }
    }
    return 0;
}
