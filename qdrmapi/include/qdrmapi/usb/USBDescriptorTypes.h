/*
 * Gives raw descriptor bytes a typed shape, so that a reader can copy the front of a received
 * buffer into a struct and use its fields without parsing. A descriptor set is read through its
 * first descriptor, whose wTotalLength bounds the set. The descriptors behind it are told apart by
 * their type byte, and device capabilities by a third byte. Sizes and field order are therefore
 * part of the contract with the device.
 */
#pragma once
// USB descriptor layouts (packed, little-endian, as the USB specifications define
// them) and the names of descriptor and device-capability types.
#include <bit>
#include <cstdint>

namespace qdrm::usb {

// Two-byte fields are copied without swapping: bytes 20 00 in wTotalLength read as 32 here, but as
// 8192 on a big-endian machine.
static_assert(std::endian::native == std::endian::little, "descriptor layouts are read in place");

#pragma pack(push, 1)
// A walk through a set steps by bLength, so a length of 0 would never advance.
struct USBDescriptorHeader {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
};

struct USBDescriptorHeaderCapability {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;  // 0x10
    std::uint8_t bDevCapabilityType;
};

struct USBDescriptorDevice {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    // A byte count up to high speed, but an exponent from SuperSpeed on: 9 means 2^9 = 512 bytes.
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    // String index, not text; 0 means the device has no such string.
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};

// wTotalLength covers the whole descriptor set that starts with this descriptor.
struct USBDescriptorConfiguration {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t wTotalLength;
    std::uint8_t bNumInterfaces;
    // Not the zero-based index a descriptor request takes; the storage keys its configurations by
    // this value.
    std::uint8_t bConfigurationValue;
    std::uint8_t iConfiguration;
    std::uint8_t bmAttributes;
    std::uint8_t bMaxPower;
};

struct USBDescriptorBOS {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t wTotalLength;
    std::uint8_t bNumDeviceCaps;
};
#pragma pack(pop)

static_assert(sizeof(USBDescriptorDevice) == 18);
// Without the packing, the two-byte field's alignment would pad this to 10 bytes and the BOS
// descriptor to 6, and copies by sizeof would demand a byte too many.
static_assert(sizeof(USBDescriptorConfiguration) == 9);
static_assert(sizeof(USBDescriptorBOS) == 5);

enum USBDescriptorType : std::uint8_t {
    USBDescriptorTypeDevice = 0x01,
    USBDescriptorTypeConfiguration = 0x02,
    USBDescriptorTypeString = 0x03,
    USBDescriptorTypeInterface = 0x04,
    USBDescriptorTypeEndpoint = 0x05,
    USBDescriptorTypeDeviceQualifier = 0x06,
    USBDescriptorTypeOtherSpeedConfiguration = 0x07,
    USBDescriptorTypeInterfacePower = 0x08,
    USBDescriptorTypeOTG = 0x09,
    USBDescriptorTypeDebug = 0x0A,
    USBDescriptorTypeInterfaceAssociation = 0x0B,
    USBDescriptorTypeBOS = 0x0F,
    USBDescriptorTypeDeviceCapability = 0x10,
    USBDescriptorTypeHID = 0x21,
    USBDescriptorTypeVideoControl = 0x24,
    USBDescriptorTypeClassSpecificVCInterruptEndpoint = 0x25,
    USBDescriptorTypeHub20 = 0x29,
    USBDescriptorTypeHub30 = 0x2A,
    USBDescriptorTypeSuperSpeedEndpointCompanion = 0x30,
    USBDescriptorTypeSuperSpeedPlusIsochronousEndpointCompanion = 0x31,
};

// A separate number space from the descriptor types: 0x10 is a configuration summary here, but a
// device capability there.
enum USBBOSDeviceCapabilityType : std::uint8_t {
    USBBOSCapabilityWirelessUSB = 0x01,
    USBBOSCapabilityUSB20Extension = 0x02,
    USBBOSCapabilitySuperSpeedUSB = 0x03,
    USBBOSCapabilityContainerID = 0x04,
    USBBOSCapabilityPlatform = 0x05,
    USBBOSCapabilityPowerDelivery = 0x06,
    USBBOSCapabilityBatteryInfo = 0x07,
    USBBOSCapabilityPDConsumerPort = 0x08,
    USBBOSCapabilityPDProviderPort = 0x09,
    USBBOSCapabilitySuperSpeedPlusUSB = 0x0A,
    USBBOSCapabilityPrecisionTimeMeasurement = 0x0B,
    USBBOSCapabilityBillboard = 0x0D,
    USBBOSCapabilityAuthentication = 0x0E,
    USBBOSCapabilityBillboardAUM = 0x0F,
    USBBOSCapabilityConfigurationSummary = 0x10,
    USBBOSCapabilityFirmwareStatus = 0x11,
};

// "Device", "Configuration", ..., "SuperSpeedPlusIsochronousEndpointCompanion"; null
// for a type without a name.
const char* GetUSBDescriptorTypeString(std::uint8_t type);
// "WirelessUSB", ..., "FirmwareStatus"; null for a type without a name.
const char* GetUSBBOSCapabilityTypeString(std::uint8_t type);

}  // namespace qdrm::usb
