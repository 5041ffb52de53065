/*
 * Fixes the texts of the notification flags, in both directions, and those of the device
 * connection states. A flag's name decodes to one bit, and decoded names are joined with |= into a
 * mask. Input outside the tables gives None, an empty name or "NONE" instead of an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "qdrmcommon/DeviceConnectionState.h"
#include "qdrmcommon/NotificationType.h"

namespace {

using qdrm::common::DecodeNotificationType;
using qdrm::common::GetNotificationTypeString;
using qdrm::common::NotificationType;

// Lets the tests form values that no single name covers, such as 3 or 4096.
NotificationType Bits(std::uint32_t value) { return static_cast<NotificationType>(value); }

TEST(NotificationType, EveryNameRoundTrips) {
    const struct {
        std::uint32_t bit;
        std::string_view name;
    } table[] = {
        {1, "usb-changed"},        {2, "usb-device-attached"}, {4, "usb-device-detached"}, {8, "discover-changed"},
        {16, "dead-hub-changed"},  {32, "firmware-progress"},  {64, "rfid-received"},      {128, "rfid-removed"},
        {256, "over-temperature"}, {512, "over-voltage"},      {1024, "under-voltage"},    {2048, "certificate-changed"},
        {4095, "all"},
    };
    std::uint32_t all = 0;
    for (const auto& row : table) {
        EXPECT_EQ(DecodeNotificationType(row.name), Bits(row.bit)) << row.name;
        EXPECT_EQ(GetNotificationTypeString(Bits(row.bit)), row.name);
        // The "all" row is left out, so that 4095 has to come from the twelve single bits.
        if (row.bit != 4095) all |= row.bit;
    }
    EXPECT_EQ(Bits(all), NotificationType::All);
}

TEST(NotificationType, AnythingElseIsNothing) {
    // Matching is exact: case, blanks, numbers, lists and prefixes all fail.
    for (std::string_view name : {"", "Usb-changed", "ALL", "all ", " all", "1", "usb-changed,all", "usb"})
        EXPECT_EQ(DecodeNotificationType(name), NotificationType::None) << '"' << name << '"';
    // 3 and 4094 are combinations of known bits, which have no name; 4096 is the first bit past
    // the table.
    for (std::uint32_t value : {0u, 3u, 4094u, 4096u, 8192u, 0xFFFFFFFFu})
        EXPECT_TRUE(GetNotificationTypeString(Bits(value)).empty()) << value;
}

TEST(NotificationType, NamesCombineIntoAMask) {
    NotificationType mask = NotificationType::None;
    // "bogus" decodes to None and adds nothing: 64 | 128 = 192.
    for (std::string_view name : {"rfid-received", "rfid-removed", "bogus"}) mask |= DecodeNotificationType(name);
    EXPECT_EQ(mask, Bits(192));
    EXPECT_TRUE(HasAny(mask, NotificationType::RfidRemoved));
    EXPECT_FALSE(HasAny(mask, NotificationType::UsbChanged));
}

TEST(DeviceConnectionState, Texts) {
    using qdrm::common::DeviceConnectionState;
    using qdrm::common::GetDeviceConnectionStateString;
    const char* texts[] = {"NONE", "CONNECTING", "PORT_CONNECTED", "CONNECTED", "RECONNECTING", "DISCONNECTED",
                           "SHUTDOWN"};
    // The value is the index, so the texts must stay in the order of the enumerators.
    for (int value = 0; value <= 6; ++value)
        EXPECT_STREQ(GetDeviceConnectionStateString(static_cast<DeviceConnectionState>(value)), texts[value]);
    // Values past either end share the text of 0.
    for (int value : {7, -1, 1000})
        EXPECT_STREQ(GetDeviceConnectionStateString(static_cast<DeviceConnectionState>(value)), "NONE");
}

}  // namespace
