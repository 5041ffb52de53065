// Reading a device's configuration and BOS descriptors into its node, and checking
// them against the lengths and packet sizes the USB specifications require.
#include <algorithm>
#include <bitset>

#include "DescriptorWalk.h"
#include "qdrmapi/usb/USBDescriptorStorage.h"
#include "qdrmapi/usb/USBDeviceClass.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"

namespace qdrm::api {

namespace {

using usb::DescriptorView;

// The error for a descriptor of the configuration set whose bLength is wrong, if any.
std::optional<USBError> ConfigurationSetLengthError(std::uint8_t type, std::uint8_t length) {
    // Types without a rule, unknown ones included, give no error. The answer is only reported: the
    // caller still decodes a descriptor whose length is wrong.
    switch (type) {
        case usb::USBDescriptorTypeConfiguration:
            if (length != 9) return USBError::InvalidConfigurationLength;
            break;
        case usb::USBDescriptorTypeInterface:
            if (length != 9 && length != 11) return USBError::InvalidInterfaceLength;
            break;
        case usb::USBDescriptorTypeEndpoint:
            // Audio class endpoints may add bRefresh and bSynchAddress to the usual 7 bytes, which
            // makes 9.
            if (length != 7 && length != 9) return USBError::InvalidEndpointLength;
            break;
        case usb::USBDescriptorTypeDeviceQualifier:
            if (length != 10) return USBError::InvalidDeviceQualifierLength;
            break;
        case usb::USBDescriptorTypeOtherSpeedConfiguration:
            if (length != 9) return USBError::InvalidOtherSpeedConfigurationLength;
            break;
        case usb::USBDescriptorTypeOTG:
            if (length != 5 && length != 6) return USBError::InvalidOTGLength;
            break;
        case usb::USBDescriptorTypeInterfaceAssociation:
            if (length != 8) return USBError::InvalidInterfaceAssociationLength;
            break;
        case usb::USBDescriptorTypeHID:
            // A HID descriptor has 6 fixed bytes and 3 more for each subordinate descriptor, of
            // which there is at least one: 9, 12, 15 and so on.
            if (length < 9) return USBError::InvalidHIDLength;
            break;
        default: break;
    }
    return std::nullopt;
}

// One length requirement for a BOS capability, with the error to add to the node when bLength
// breaks it.
struct CapabilityRule {
    std::uint8_t m_type;
    std::uint8_t m_length;
    bool m_atLeast;  // m_length is the least length, not the only one
    USBError m_error;
};

// DecodeBOSDescriptor compares each capability with every row, so the order of rows does not
// matter, and a capability without a row is not checked. With a bLength of 24, Platform passes
// because 21 is its least length, while ContainerID is reported because it must be exactly 20.
constexpr CapabilityRule kCapabilityRules[] = {
    {usb::USBBOSCapabilityUSB20Extension, 7, false, USBError::InvalidBOSUSB20ExtensionLength},
    {usb::USBBOSCapabilitySuperSpeedUSB, 10, false, USBError::InvalidBOSSuperSpeedUSBLength},
    {usb::USBBOSCapabilityContainerID, 20, false, USBError::InvalidBOSContainerIDLength},
    {usb::USBBOSCapabilityPlatform, 21, true, USBError::InvalidBOSPlatformLength},
    {usb::USBBOSCapabilityPowerDelivery, 18, false, USBError::InvalidBOSPowerDeliveryLength},
    {usb::USBBOSCapabilityBatteryInfo, 24, true, USBError::InvalidBOSBatteryInfoLength},
    {usb::USBBOSCapabilityPDConsumerPort, 24, false, USBError::InvalidBOSPDConsumerPortLength},
    {usb::USBBOSCapabilityPDProviderPort, 12, true, USBError::InvalidBOSPDProviderPortLength},
    {usb::USBBOSCapabilitySuperSpeedPlusUSB, 16, true, USBError::InvalidBOSSuperSpeedPlusUSBLength},
    {usb::USBBOSCapabilityBillboard, 48, true, USBError::InvalidBOSBillboardLength},
    {usb::USBBOSCapabilityAuthentication, 6, false, USBError::InvalidBOSAuthenticationLength},
    {usb::USBBOSCapabilityBillboardAUM, 8, false, USBError::InvalidBOSBillboardAUMLength},
    {usb::USBBOSCapabilityConfigurationSummary, 10, true, USBError::InvalidBOSConfigurationSummaryLength},
    {usb::USBBOSCapabilityFirmwareStatus, 8, false, USBError::InvalidBOSFirmwareStatusLength},
};

// The fastest speed a SuperSpeed capability's wSpeedsSupported names: bits 0..6 stand
// for the speeds in the order of the system's speed codes.
std::optional<USBSpeed> FastestSupported(std::uint32_t speeds) {
    // Searching from the top makes the first set bit the fastest speed: 0x0E has bits 1 to 3 set
    // and yields code 3. Bits above 6 are ignored, and a mask with none of the seven set gives no
    // speed.
    for (int bit = 6; bit >= 0; --bit)
        if (speeds & (1u << bit)) return USBSpeed::FromSpeedCode(static_cast<std::uint32_t>(bit));
    return std::nullopt;
}

// The fastest sublink speed attribute of a SuperSpeedPlus capability (the first of
// equal ones); only the attributes that lie within the descriptor count.
std::optional<USBSpeed> FastestSublink(const DescriptorView& capability) {
    const auto attributes = capability.Get(4, 4);
    if (!attributes) return std::nullopt;
    // The low five bits hold the number of attributes less one, so 3 there means four attributes.
    const std::uint32_t count = (*attributes & 0x1F) + 1;
    std::optional<USBSpeed> fastest;
    // The attributes start at byte 12 and take 4 bytes each: 12, 16, 20. The range check ends the
    // loop when the count claims more than bLength covers, and the dereference below relies on it.
    for (std::uint32_t i = 0; i < count && capability.HasWithin(12 + 4 * i, 4); ++i) {
        const std::uint32_t word = *capability.Get(12 + 4 * i, 4);
        // The upper 16 bits are the mantissa and bits 4 and 5 the exponent, in steps of a
        // thousand: 0x000A4030 gives 10 and 3, or 10 Gb/s.
        const USBSpeed speed{word >> 16, static_cast<std::uint8_t>((word >> 4) & 0x3)};
        if (!fastest || speed.GetBitsPerSecond() > fastest->GetBitsPerSecond()) fastest = speed;
    }
    return fastest;
}

}  // namespace

void USBTree::GetUSBConfigurationInformation(const std::shared_ptr<USBTreeDiscoveryData>& /*data*/,
                                             usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                             const std::shared_ptr<USBNode>& node) {
    std::uint8_t current = 0;
    std::uint8_t count = 0;
    // Leaving here also skips the BOS and device descriptor checks at the end of the function.
    if (!usb::ioctl::GetCurrentAndNumConfigurations(identifier, current, count)) return;
    // The storage may be null. Strings and descriptor sets are then not kept, but errors, endpoint
    // counts and the device type are still written to the node.
    const auto& storage = node->m_descriptors;
    if (storage) storage->SetCurrentConfiguration(current);

    std::uint32_t maximum = 0;
    // The loop runs over zero-based indexes, which are not the bConfigurationValue numbers that
    // `current` is compared with. A configuration that cannot be read is skipped and the rest
    // still count.
    for (unsigned index = 0; index < count; ++index) {
        const auto set = usb::ioctl::GetConfigDescriptor(identifier, static_cast<std::uint8_t>(index));
        if (!set) continue;
        // One bit for each endpoint address, so an endpoint repeated in several alternate settings
        // counts once. The direction bit is part of the address, so 0x01 and 0x81 count as two.
        std::bitset<256> endpoints;
        std::optional<std::uint32_t> configurationValue;
        usb::WalkDescriptors(set->DescriptorSet(), [&](const DescriptorView& descriptor) {
            const auto type = descriptor.Type();
            if (!type) return;
            // The error carries the wrong bLength as its argument, for the %d in the message.
            // Decoding goes on below, where each field read can still come back empty.
            if (const auto error = ConfigurationSetLengthError(*type, descriptor.Length()))
                node->AddUSBError(*error, descriptor.Length());
            switch (*type) {
                case usb::USBDescriptorTypeConfiguration: {
                    const auto value = descriptor.Get(5, 1);
                    if (!value) break;
                    // The first configuration descriptor in the set decides which configuration
                    // its endpoints are counted for.
                    if (!configurationValue) configurationValue = value;
                    if (!storage) break;
                    // Filed under the device's own configuration value, not the loop index; the
                    // storage is handed the shared pointer to the set.
                    storage->SetConfiguration(static_cast<std::uint8_t>(*value), set);
                    if (const auto name = descriptor.Get(6, 1); name && *name != 0)
                        storage->AddStringDescriptor(identifier, static_cast<std::uint16_t>(*name));
                    break;
                }
                case usb::USBDescriptorTypeInterface: {
                    const auto name = descriptor.Get(8, 1);
                    std::string text;
                    // The text is requested even without storage, because the device type test
                    // below needs it. The storage overload taking a text then saves it without a
                    // second request.
                    if (!name || *name == 0 || !usb::ioctl::GetStringDescriptor(identifier, text, *name)) break;
                    if (storage) storage->AddStringDescriptor(static_cast<std::uint16_t>(*name), text);
                    // The names count only on a vendor-specific interface. An interface descriptor
                    // too short to have a class byte compares unequal and is left out too.
                    if (descriptor.Get(5, 1) != usb::USBDeviceClassVendorSpecific) break;
                    if (text == "ADB Interface")
                        node->SetDeviceType(USBDeviceType::Android);
                    else if (text == "Apple USB Multiplexor")
                        node->SetDeviceType(USBDeviceType::Apple);
                    break;
                }
                case usb::USBDescriptorTypeEndpoint:
                    if (const auto address = descriptor.Get(2, 1)) endpoints.set(*address);
                    break;
                default: break;
            }
        });
        // The default control endpoint is open in every configuration.
        const auto open = static_cast<std::uint32_t>(endpoints.count() + 1);
        // Addresses 0x81, 0x02 and 0x83 plus the control endpoint make 4. A set without a
        // configuration descriptor has no value and never matches; if no set matches,
        // m_openEndpoints keeps what it held.
        if (configurationValue == current) node->m_openEndpoints = open;
        maximum = std::max(maximum, open);
    }
    // Zero when no configuration could be read, since each one that was read contributes at least
    // 1.
    node->m_maxEndpoints = maximum;

    // In this order, errors from the configurations come first on the node, then those from the
    // BOS set, then those from the device descriptor.
    GetBOSDescriptor(identifier, node);
    ValidateUSB(identifier, node);
}

void USBTree::GetBOSDescriptor(usb::ioctl::USBGetDescriptorIdentifier& identifier,
                               const std::shared_ptr<USBNode>& node) {
    const auto bos = usb::ioctl::GetBOSDescriptor(identifier);
    // A device without a usable BOS set adds no error; the node simply keeps its capability data
    // as it was.
    if (!bos) return;
    if (node->m_descriptors) node->m_descriptors->SetBOS(bos);
    DecodeBOSDescriptor(identifier, node, bos->Bytes());
}

void USBTree::DecodeBOSDescriptor(usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                  const std::shared_ptr<USBNode>& node, std::span<const std::uint8_t> bos) {
    // The walk covers wTotalLength, or the bytes there are when the device claims more.
    if (bos.size() < 4) return;
    // Bytes 2 and 3 are wTotalLength, which is why fewer than 4 bytes were turned away above.
    bos = bos.first(std::min<std::size_t>(bos.size(), bos[2] | (std::size_t{bos[3]} << 8)));
    const auto& storage = node->m_descriptors;
    const auto addString = [&](std::optional<std::uint32_t> index) {
        if (storage && index) storage->AddStringDescriptor(identifier, static_cast<std::uint16_t>(*index));
    };
    // The span still begins with the BOS header. Its type is not a device capability, so the
    // callback passes over it.
    usb::WalkDescriptors(bos, [&](const DescriptorView& capability) {
        const auto capabilityType = capability.Get(2, 1);
        if (capability.Type() != usb::USBDescriptorTypeDeviceCapability || !capabilityType) return;
        const std::uint8_t length = capability.Length();
        for (const CapabilityRule& rule : kCapabilityRules) {
            if (rule.m_type != *capabilityType) continue;
            // A wrong length is reported with its value, and the capability is still decoded below
            // with whatever fields it has.
            if (rule.m_atLeast ? length < rule.m_length : length != rule.m_length)
                node->AddUSBError(rule.m_error, length);
        }
        switch (*capabilityType) {
            case usb::USBBOSCapabilitySuperSpeedUSB:
                // A SuperSpeed capability only fills an empty speed, while SuperSpeedPlus
                // overwrites it. The result is therefore the same in either order, and the
                // SuperSpeed value remains when the Plus capability has no readable attribute.
                if (node->m_capabilitySpeed.GetBitsPerSecond() != 0) break;
                if (const auto speeds = capability.Get(4, 2))
                    if (const auto fastest = FastestSupported(*speeds)) node->m_capabilitySpeed = *fastest;
                break;
            case usb::USBBOSCapabilitySuperSpeedPlusUSB:
                if (const auto fastest = FastestSublink(capability)) node->m_capabilitySpeed = *fastest;
                break;
            case usb::USBBOSCapabilityBatteryInfo:
                // Bytes 3 to 5 are string indexes. Zero means no string, which AddStringDescriptor
                // drops itself.
                addString(capability.Get(3, 1));
                addString(capability.Get(4, 1));
                addString(capability.Get(5, 1));
                break;
            case usb::USBBOSCapabilityBillboard: {
                addString(capability.Get(3, 1));
                const std::uint32_t modes = capability.Get(4, 1).value_or(0);
                // Byte 4 is the number of alternate modes. Their 4-byte entries start at offset 44
                // with the string index last, so the indexes are at 47, 51, 55. The range check
                // stops at the end of the descriptor when the device claims more modes.
                for (std::uint32_t i = 0; i < modes && capability.HasWithin(47 + 4 * i, 1); ++i)
                    addString(capability.Get(47 + 4 * i, 1));
                break;
            }
            default: break;
        }
    });
}

void USBTree::ValidateUSB(usb::ioctl::USBGetDescriptorIdentifier& identifier, const std::shared_ptr<USBNode>& node) {
    usb::USBDescriptorDevice device;
    // Without a device descriptor there is nothing to check, and the manufacturer, product and
    // serial number strings are not fetched either.
    if (!usb::ioctl::GetDeviceDescriptor(identifier, device)) return;
    if (const auto& storage = node->m_descriptors) {
        storage->AddStringDescriptor(identifier, device.iManufacturer);
        storage->AddStringDescriptor(identifier, device.iProduct);
        storage->AddStringDescriptor(identifier, device.iSerialNumber);
    }
    // Compares the length the device states, not the number of bytes it sent. An empty answer
    // leaves a zeroed structure and is reported with 0.
    if (device.bLength != sizeof device) node->AddUSBError(USBError::InvalidDeviceDescriptorLength, device.bLength);

    const std::uint8_t packetSize = device.bMaxPacketSize0;
    // Speeds are compared in bits per second, so the unit a speed was stored in does not matter. A
    // speed that equals none of the four below gets no packet size check. At SuperSpeed the
    // version is tested first: 0x0210 reports only that error, while 0x0300 goes on to the packet
    // size.
    const std::uint64_t speed = node->m_speed.GetBitsPerSecond();
    if (speed == USBDeviceSpeedLow.GetBitsPerSecond()) {
        if (packetSize != 8) node->AddUSBError(USBError::InvalidLowSpeedMaxPacketSize, packetSize);
    } else if (speed == USBDeviceSpeedFull.GetBitsPerSecond()) {
        if (packetSize != 8 && packetSize != 16 && packetSize != 32 && packetSize != 64)
            node->AddUSBError(USBError::InvalidFullSpeedMaxPacketSize, packetSize);
    } else if (speed == USBDeviceSpeedHigh.GetBitsPerSecond()) {
        if (packetSize != 64) node->AddUSBError(USBError::InvalidHighSpeedMaxPacketSize, packetSize);
    } else if (speed == USBDeviceSpeedSuper.GetBitsPerSecond()) {
        // A SuperSpeed control endpoint's size is given as a power of two: 9 means 512.
        if (node->m_usbVersion.m_version <= 0x02FF)
            node->AddUSBError(USBError::SuperSpeedBelowUSB3);
        else if (packetSize != 9)
            node->AddUSBError(USBError::InvalidSuperSpeedMaxPacketSize, packetSize);
    }
}

}  // namespace qdrm::api
