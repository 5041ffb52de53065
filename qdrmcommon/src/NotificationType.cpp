/*
 * Translates notification types to their text names and back. Both directions search the same
 * table, so a name that decodes to a type is also the name given for that type.
 */
#include "qdrmcommon/NotificationType.h"

#include <utility>

namespace qdrm::common {

namespace {

// A new type needs a row here, or it decodes to None and has no text.
constexpr std::pair<NotificationType, std::string_view> kNames[] = {
    {NotificationType::UsbChanged, "usb-changed"},
    {NotificationType::UsbDeviceAttached, "usb-device-attached"},
    {NotificationType::UsbDeviceDetached, "usb-device-detached"},
    {NotificationType::DiscoverChanged, "discover-changed"},
    {NotificationType::DeadHubChanged, "dead-hub-changed"},
    {NotificationType::FirmwareProgress, "firmware-progress"},
    {NotificationType::RfidReceived, "rfid-received"},
    {NotificationType::RfidRemoved, "rfid-removed"},
    {NotificationType::OverTemperature, "over-temperature"},
    {NotificationType::OverVoltage, "over-voltage"},
    {NotificationType::UnderVoltage, "under-voltage"},
    {NotificationType::CertificateChanged, "certificate-changed"},
    {NotificationType::All, "all"},
};

}  // namespace

// The match is exact, letter case included: "all" gives All, but "All" gives None.
NotificationType DecodeNotificationType(std::string_view name) noexcept {
    for (const auto& [type, text] : kNames)
        if (text == name) return type;
    return NotificationType::None;
}

// None has no row, so it yields an empty view, as does a value not listed.
std::string_view GetNotificationTypeString(NotificationType type) noexcept {
    for (const auto& [known, text] : kNames)
        if (known == type) return text;
    return {};
}

}  // namespace qdrm::common
