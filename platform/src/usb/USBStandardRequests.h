#pragma once
// The standard USB control request and descriptor types that the device backings answer.
#include <cstdint>

namespace qdrm::platform {

inline constexpr std::uint8_t kDeviceToHostStandardDevice = 0x80;
inline constexpr std::uint8_t kGetDescriptor = 0x06;
inline constexpr std::uint8_t kDeviceType = 0x01;
inline constexpr std::uint8_t kConfigurationType = 0x02;
inline constexpr std::uint8_t kStringType = 0x03;
inline constexpr std::uint8_t kInterfaceType = 0x04;
inline constexpr std::uint8_t kBOSType = 0x0F;

}  // namespace qdrm::platform
