/*
 * Turns descriptor type codes and BOS capability codes into fixed English names. The two functions
 * are independent and keep no state. Each returns a string literal, which the caller must not
 * free, or null for a code it has no name for.
 */
#include "qdrmapi/usb/USBDescriptorTypes.h"

namespace qdrm::usb {

// The code is bDescriptorType, the second byte of a descriptor. Each number can have only one
// case, since duplicate case values do not compile.
const char* GetUSBDescriptorTypeString(std::uint8_t type) {
    switch (type) {
        case USBDescriptorTypeDevice: return "Device";
        case USBDescriptorTypeConfiguration: return "Configuration";
        case USBDescriptorTypeString: return "String";
        case USBDescriptorTypeInterface: return "Interface";
        case USBDescriptorTypeEndpoint: return "Endpoint";
        case USBDescriptorTypeDeviceQualifier: return "DeviceQualifier";
        case USBDescriptorTypeOtherSpeedConfiguration: return "OtherSpeedConfiguration";
        case USBDescriptorTypeInterfacePower: return "InterfacePower";
        case USBDescriptorTypeOTG: return "OTG";
        case USBDescriptorTypeDebug: return "Debug";
        case USBDescriptorTypeInterfaceAssociation: return "InterfaceAssociation";
        case USBDescriptorTypeBOS: return "BOS";
        case USBDescriptorTypeDeviceCapability: return "DeviceCapability";
        case USBDescriptorTypeHID: return "HID";
        case USBDescriptorTypeVideoControl: return "VideoControl";
        case USBDescriptorTypeClassSpecificVCInterruptEndpoint: return "ClassSpecificVCInterruptEndpoint";
        // The two hub names carry a "Type" prefix that the other names lack, so code that compares
        // or parses these texts must expect it.
        case USBDescriptorTypeHub20: return "TypeHub20";
        case USBDescriptorTypeHub30: return "TypeHub30";
        case USBDescriptorTypeSuperSpeedEndpointCompanion: return "SuperSpeedEndpointCompanion";
        case USBDescriptorTypeSuperSpeedPlusIsochronousEndpointCompanion:
            return "SuperSpeedPlusIsochronousEndpointCompanion";
        // Null rather than a placeholder lets the caller choose how to show an unknown code, but
        // it must be tested before the result is used as a string.
        default: return nullptr;
    }
}

const char* GetUSBBOSCapabilityTypeString(std::uint8_t type) {
    switch (type) {
        case USBBOSCapabilityWirelessUSB: return "WirelessUSB";
        case USBBOSCapabilityUSB20Extension: return "USB20Extension";
        case USBBOSCapabilitySuperSpeedUSB: return "SuperSpeedUSB";
        case USBBOSCapabilityContainerID: return "ContainerID";
        case USBBOSCapabilityPlatform: return "Platform";
        case USBBOSCapabilityPowerDelivery: return "PowerDelivery";
        case USBBOSCapabilityBatteryInfo: return "BatteryInfo";
        case USBBOSCapabilityPDConsumerPort: return "PDConsumerPort";
        case USBBOSCapabilityPDProviderPort: return "PDProviderPort";
        case USBBOSCapabilitySuperSpeedPlusUSB: return "SuperSpeedPlusUSB";
        case USBBOSCapabilityPrecisionTimeMeasurement: return "PrecisionTimeMeasurement";
        case USBBOSCapabilityBillboard: return "Billboard";
        case USBBOSCapabilityAuthentication: return "Authentication";
        case USBBOSCapabilityBillboardAUM: return "BillboardAUM";
        case USBBOSCapabilityConfigurationSummary: return "ConfigurationSummary";
        case USBBOSCapabilityFirmwareStatus: return "FirmwareStatus";
        default: return nullptr;
    }
}

}  // namespace qdrm::usb
