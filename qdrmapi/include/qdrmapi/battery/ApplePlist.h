#pragma once
// The texts of the Apple device libraries' error codes and property-list types, and the
// reading of one typed value from a property-list dictionary a device sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "qdrmapi/battery/AppleDeviceBackend.h"

namespace qdrm::api {

// The lockdown error's name without "LOCKDOWN_E_" ("PAIRING_FAILED"); "?" when unknown.
std::string_view GetLockdownErrorMessage(lockdownd_error_t error);
// "NO_DEVICE", ...; "?" when unknown.
std::string_view GetDeviceErrorMessage(idevice_error_t error);
// "SUCCESS" or "DIAGNOSTICS_RELAY_E_MUX_ERROR", ...; "?" when unknown.
std::string_view GetDiagnosticsErrorMessage(diagnostics_relay_error_t error);
// "Boolean", "UInt", "Real", "String", ...; "?" when unknown.
std::string_view plist_type_name(plist_type type);
std::string_view plist_type_name(plist_t node);

struct GetPListValueResult {
    lockdownd_error_t m_code = LOCKDOWN_E_SUCCESS;
    std::string_view message() const { return GetLockdownErrorMessage(m_code); }
};

// The value of `key` in `dictionary`. Missing: the output is cleared and MISSING_KEY
// returned. Of another type: the output is unchanged and PLIST_ERROR returned. Unless
// `optional`, each failure appends its text to `errors` (after ", " when not empty).
// A text is read from a string node (up to its first zero byte, at most 1024 bytes), or
// from a data node without its trailing zero bytes.
GetPListValueResult GetPListValue(std::string& out, plist_t dictionary, const char* key, bool optional,
                                  std::string& errors);
GetPListValueResult GetPListValue(std::uint64_t& out, plist_t dictionary, const char* key, bool optional,
                                  std::string& errors);
GetPListValueResult GetPListValue(bool& out, plist_t dictionary, const char* key, bool optional, std::string& errors);

}  // namespace qdrm::api
