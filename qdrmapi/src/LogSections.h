/*
 * Defines string constants with static storage, one shared object each across all including
 * sources, so a pointer to one stays valid for the whole run without copying.
 */
#pragma once
// The log sections of the service's subsystems: the names a log filter selects them by.

namespace qdrm::api {

inline constexpr const char* kBatterySection = "api.battery";
inline constexpr const char* kClientSection = "api.client";
inline constexpr const char* kGetSetSection = "api.client.getset";
inline constexpr const char* kCloudSection = "api.cloud";
inline constexpr const char* kCoreSection = "api.core";
inline constexpr const char* kDiscoverySection = "api.core.discovery";
// Unlike "api.hub.parser", whose prefix "api.hub" is itself listed, this one has no constant for
// "api.daemon".
inline constexpr const char* kHandleManagerSection = "api.daemon.handle.manager";
inline constexpr const char* kHubSection = "api.hub";
inline constexpr const char* kFirmwareSection = "api.hub.firmware";
inline constexpr const char* kParserSection = "api.hub.parser";
inline constexpr const char* kRFIDSection = "api.rfid";
inline constexpr const char* kSerialSection = "api.serial";
// Nested under "api.serial", not under "api.rfid".
inline constexpr const char* kRFIDSerialSection = "api.serial.rfid";
// The comment on USBPlatformLog quotes this text, so change both together.
inline constexpr const char* kUSBTreeSection = "api.usbtree";

}  // namespace qdrm::api
