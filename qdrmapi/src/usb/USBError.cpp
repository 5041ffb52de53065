/*
 * Turns a recorded USB error into a readable message. A table holds one printf-style template for
 * each error code, and the formatter replaces its placeholders with the error's stored arguments.
 * The templates are never passed to printf: the text is assembled by hand, so a wrong number of
 * arguments is harmless to memory.
 */
#include "qdrmapi/usb/USBError.h"

#include <iterator>
#include <string_view>

namespace qdrm::api {

const char* GetUSBErrorString(USBError error) {
    // The position is the numeric value of USBError, so the order must follow the enum. Position 0
    // is null because no message belongs to it.
    static constexpr const char* kMessages[] = {
        nullptr,
        "No open pipes : USB stack has not loaded the device",
        "Invalid Device Descriptor : bLength was %d instead of 18",
        "Invalid Device Descriptor : Low speed devices require bMaxPacketSize0 = 8 (%d was given)",
        "Invalid Device Descriptor : Full Speed devices require bMaxPacketSize0 = 8, 16, 32, or 64 (%d was given)",
        "Invalid Device Descriptor : High Speed devices require bMaxPacketSize0 = 64 (%d was given)",
        "Invalid Device Descriptor : SuperSpeed devices require bMaxPacketSize0 = 9 (512) (%d was given)",
        "Invalid Device Descriptor : SuperSpeed device reporting less than USB 3.0",
        "Invalid Device Qualifier Descriptor : bLength was %d instead of 10",
        "Invalid Other Speed Configuration Descriptor : bLength was %d instead of 9",
        "Invalid Configuration Descriptor : bLength was %d instead of 9",
        "Invalid Interface Descriptor : bLength was %d instead of 9 or 11",
        "Invalid Endpoint Descriptor : bLength was %d instead of 7 or 9",
        "Invalid HID Descriptor : bLength was %d instead of >= 9",
        "Invalid OTG Descriptor : bLength was %d instead of 5 or 6",
        "Invalid InterfaceAssociation Descriptor : bLength was %d instead of 8",
        "Invalid BOS SuperSpeedUSB Descriptor : bLength was %d instead of 10",
        "Invalid BOS SuperSpeedPlusUSB Descriptor : bLength was %d instead of >= 16",
        "Invalid BOS BatteryInfo Descriptor : bLength was %d instead of 24",
        "Invalid BOS Billboard Descriptor : bLength was %d instead of >= 48",
        "Invalid BOS ContainerID Descriptor : bLength was %d instead of 20",
        "Invalid BOS FirmwareStatus Descriptor : bLength was %d instead of 8",
        "Invalid BOS PDConsumerPort Descriptor : bLength was %d instead of 24",
        "Invalid BOS PDProviderPort Descriptor : bLength was %d instead of >= 12",
        "Invalid BOS Platform Descriptor : bLength was %d instead of >= 21",
        "Invalid BOS PowerDelivery Descriptor : bLength was %d instead of 18",
        "Invalid BOS USB20Extension Descriptor : bLength was %d instead of 7",
        "Invalid BOS Authentication Descriptor : bLength was %d instead of 6",
        "Invalid BOS BillboardAUM Descriptor : bLength was %d instead of 8",
        "Invalid BOS ConfigurationSummary Descriptor : bLength was %d instead of >= 10",
    };
    const auto index = static_cast<long long>(error);
    // Null for 0, negative values and values past the table, so callers must test the result as
    // FormatUSBError does.
    return index >= 1 && index < static_cast<long long>(std::size(kMessages)) ? kMessages[index] : nullptr;
}

std::string FormatUSBError(const USBErrorData& error) {
    const char* format = GetUSBErrorString(error.m_error);
    // An error without a message becomes an empty string, whatever arguments it carries.
    if (!format) return {};
    std::string_view rest(format);
    std::string text;
    // Arguments fill the placeholders from left to right. Surplus arguments are ignored, and a
    // placeholder with no argument stays in the text as a literal %d.
    for (const std::uint32_t argument : error.m_arguments) {
        const auto placeholder = rest.find("%d");
        if (placeholder == std::string_view::npos) break;
        text.append(rest.substr(0, placeholder));
        // The cast shows the argument as signed, as %d would.
        text.append(std::to_string(static_cast<int>(argument)));
        // Drops the copied text and the two characters of the placeholder, so inserted numbers are
        // never searched again. With error value 2 and argument 17 the message reads "bLength was
        // 17 instead of 18".
        rest.remove_prefix(placeholder + 2);
    }
    // What follows the last replaced placeholder, or the whole template when nothing was replaced.
    text.append(rest);
    return text;
}

}  // namespace qdrm::api
