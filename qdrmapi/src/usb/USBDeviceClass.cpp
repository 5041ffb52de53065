/*
 * Maps a USB class code to one of two texts: a lower-case hyphenated name or a CamelCase one. Both
 * public functions go through the same lookup, which indexes a table for the low codes and uses a
 * switch for the sparse high ones. Every code gets a text, so neither function returns null.
 */
#include "qdrmapi/usb/USBDeviceClass.h"

namespace qdrm::usb {

namespace {

// Keeping both spellings in one entry means a new class code is added once for both functions.
struct ClassNames {
    const char* m_lower;
    const char* m_dump;
};

// Codes 0x00..0x11 in order, then the few named codes above them.
constexpr ClassNames kLowCodes[] = {
    {"device", "Reserved"},
    {"audio", "Audio"},
    {"communications", "Communications"},
    {"human-interface", "HumanInterface"},
    {"monitor", "Monitor"},
    {"physical-interface", "PhysicalInterface"},
    {"still-image", "StillImage"},
    {"printer", "Printer"},
    {"storage", "Storage"},
    {"hub", "Hub"},
    {"cdc-data", "CDCData"},
    {"smart-card", "SmartCard"},
    {"unknown", "Reserved"},
    {"content-security", "ContentSecurity"},
    {"video", "Video"},
    {"personal-healthcare", "PersonalHealthcare"},
    {"audio-video", "AudioVideo"},
    {"billboard", "Billboard"},
};
constexpr ClassNames kUnnamed{"unknown", "Reserved"};

const ClassNames& Names(USBDeviceClass code) {
    // The entries are static because the function returns references, which must outlive the call.
    static constexpr ClassNames kDiagnostic{"diagnostic-device", "DiagnosticDevice"};
    static constexpr ClassNames kWireless{"wireless-controller", "WirelessController"};
    static constexpr ClassNames kMiscellaneous{"miscellaneous", "Miscellaneous"};
    static constexpr ClassNames kApplication{"application-specific", "ApplicationSpecific"};
    static constexpr ClassNames kVendor{"vendor-specific", "VendorSpecific"};
    // The code is the table position, so entries must stay in order and the gap at 0x0C needs its
    // placeholder. The table has 18 entries: 0x11 is the last one read here, and 0x12 falls
    // through to the unnamed entry.
    if (code < sizeof kLowCodes / sizeof kLowCodes[0]) return kLowCodes[code];
    switch (code) {
        case 0xDC: return kDiagnostic;
        case 0xE0: return kWireless;
        case 0xEF: return kMiscellaneous;
        case 0xFE: return kApplication;
        case 0xFF: return kVendor;
        default: return kUnnamed;
    }
}

}  // namespace

const char* GetDeviceClassString(USBDeviceClass code) { return Names(code).m_lower; }

const char* GetUSBDeviceClassString(USBDeviceClass code) { return Names(code).m_dump; }

}  // namespace qdrm::usb
