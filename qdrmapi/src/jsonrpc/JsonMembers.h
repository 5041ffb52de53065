#pragma once
// Small writers the JSON-RPC answers share.
#include <string>

#include "qdrmapi/usb/USBVersion.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api::detail {

// A text member, left out when the text is empty.
inline void SetText(json::ValueReference target, const char* name, const std::string& text) {
    if (!text.empty()) target[name] = text;
}

// A USB release as a number: 0x0210 is 2.1, 0x0201 is 2.01, 0x0300 is 3.
inline double USBVersionNumber(USBVersion version) {
    const unsigned bcd = version.m_version;
    const unsigned major = ((bcd >> 12) & 0xFu) * 10 + ((bcd >> 8) & 0xFu);
    const unsigned minor = ((bcd >> 4) & 0xFu) * 10 + (bcd & 0xFu);
    return minor == 0 ? static_cast<double>(major) : major + minor / 100.0;
}

}  // namespace qdrm::api::detail
