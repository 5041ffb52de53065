#pragma once
// Findings of the descriptor checks: a descriptor whose length or packet size breaks
// the USB specifications. Each is recorded on the node with the offending byte.
#include <cstdint>
#include <string>
#include <vector>

namespace qdrm::api {

enum class USBError : std::int32_t {
    NoOpenPipes = 1,
    InvalidDeviceDescriptorLength = 2,
    InvalidLowSpeedMaxPacketSize = 3,
    InvalidFullSpeedMaxPacketSize = 4,
    InvalidHighSpeedMaxPacketSize = 5,
    InvalidSuperSpeedMaxPacketSize = 6,
    SuperSpeedBelowUSB3 = 7,  // the only one without an argument
    InvalidDeviceQualifierLength = 8,
    InvalidOtherSpeedConfigurationLength = 9,
    InvalidConfigurationLength = 10,
    InvalidInterfaceLength = 11,
    InvalidEndpointLength = 12,
    InvalidHIDLength = 13,
    InvalidOTGLength = 14,
    InvalidInterfaceAssociationLength = 15,
    InvalidBOSSuperSpeedUSBLength = 16,
    InvalidBOSSuperSpeedPlusUSBLength = 17,
    InvalidBOSBatteryInfoLength = 18,
    InvalidBOSBillboardLength = 19,
    InvalidBOSContainerIDLength = 20,
    InvalidBOSFirmwareStatusLength = 21,
    InvalidBOSPDConsumerPortLength = 22,
    InvalidBOSPDProviderPortLength = 23,
    InvalidBOSPlatformLength = 24,
    InvalidBOSPowerDeliveryLength = 25,
    InvalidBOSUSB20ExtensionLength = 26,
    InvalidBOSAuthenticationLength = 27,
    InvalidBOSBillboardAUMLength = 28,
    InvalidBOSConfigurationSummaryLength = 29,
};

// One recorded finding: the error and its arguments (the offending byte; none for
// SuperSpeedBelowUSB3).
struct USBErrorData {
    USBError m_error;
    std::vector<std::uint32_t> m_arguments;
};

// The message of the error, a format whose "%d" take the arguments; null for a value
// outside 1..29.
const char* GetUSBErrorString(USBError error);
// The message with its "%d" filled from the arguments, left to right; a "%d" without
// an argument stays as it is. Empty for an error without a message.
std::string FormatUSBError(const USBErrorData& error);

}  // namespace qdrm::api
