/*
 * Caches string texts by their descriptor index and finds the container ID in the stored BOS set.
 * Index 0 stands for "no string" and is never stored. Both ways of adding a string leave an
 * existing text in place, so the first one wins.
 */
#include "qdrmapi/usb/USBDescriptorStorage.h"

#include "ContainerIDText.h"
#include "DescriptorWalk.h"

namespace qdrm::api {

void USBDescriptorStorage::AddStringDescriptor(usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                               std::uint16_t index) {
    if (index == 0 || m_strings.contains(index)) return;
    std::string text;
    // The result is ignored on purpose of the cache: a failed request stores an empty text, so the
    // device is not asked again and FindString returns an empty string instead of null.
    usb::ioctl::GetStringDescriptor(identifier, text, index);
    m_strings.emplace(index, std::move(text));
}

void USBDescriptorStorage::AddStringDescriptor(std::uint16_t index, std::string text) {
    if (index != 0) m_strings.try_emplace(index, std::move(text));
}

const std::string* USBDescriptorStorage::FindString(std::uint16_t index) const {
    const auto found = m_strings.find(index);
    return found == m_strings.end() ? nullptr : &found->second;
}

bool USBDescriptorStorage::GetContainerID(std::string& out) const {
    if (!m_bos) return false;
    bool found = false;
    usb::WalkDescriptors(m_bos->DescriptorSet(), [&](const usb::DescriptorView& descriptor) {
        // The callback cannot end the walk, so the flag makes the first match win. The 16 ID bytes
        // follow a 4-byte header, and a descriptor too short for them is passed over.
        if (found || descriptor.Type() != usb::USBDescriptorTypeDeviceCapability ||
            descriptor.Get(2, 1) != usb::USBBOSCapabilityContainerID || !descriptor.Has(4, 16))
            return;
        out = usb::ContainerIDText(descriptor.Bytes(4, 16).first<16>());
        found = true;
    });
    return found;
}

}  // namespace qdrm::api
