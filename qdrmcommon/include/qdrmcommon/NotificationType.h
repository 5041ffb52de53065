#pragma once
// The kinds of notification a client of the API service can subscribe to: one bit
// each, a subscription being a mask. Clients name them by fixed texts.
#include <cstdint>
#include <string_view>

namespace qdrm::common {

enum class NotificationType : std::uint32_t {
    None = 0,
    UsbChanged = 1,
    UsbDeviceAttached = 2,
    UsbDeviceDetached = 4,
    DiscoverChanged = 8,
    DeadHubChanged = 16,
    FirmwareProgress = 32,
    RfidReceived = 64,
    RfidRemoved = 128,
    OverTemperature = 256,
    OverVoltage = 512,
    UnderVoltage = 1024,
    CertificateChanged = 2048,
    All = 4095,
};

constexpr NotificationType operator|(NotificationType a, NotificationType b) noexcept {
    return static_cast<NotificationType>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr NotificationType operator&(NotificationType a, NotificationType b) noexcept {
    return static_cast<NotificationType>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr NotificationType& operator|=(NotificationType& a, NotificationType b) noexcept { return a = a | b; }
// True when the mask holds any bit of `kinds`.
constexpr bool HasAny(NotificationType mask, NotificationType kinds) noexcept {
    return (mask & kinds) != NotificationType::None;
}

// The bit of one name, All for "all", None for anything else (the whole text must
// match exactly: no case folding, trimming, lists or numbers).
NotificationType DecodeNotificationType(std::string_view name) noexcept;

// The name of one bit or of All; an empty text for any other value.
std::string_view GetNotificationTypeString(NotificationType type) noexcept;

}  // namespace qdrm::common
