#include "qdrmapi/battery/ApplePlist.h"

#include <array>
#include <cstdlib>

namespace qdrm::api {

namespace {

// The text of `code` counted down from 0: table[-code].
template <std::size_t N>
std::string_view Negative(const std::array<std::string_view, N>& table, int code) {
    return code <= 0 && -code < static_cast<int>(N) ? table[static_cast<std::size_t>(-code)] : "?";
}

// The longest text read from a string node.
constexpr std::size_t kMaxText = 1024;

// The text of a string node, up to its first zero byte. A device may send a text with a
// zero byte inside; the library's copies of such a node keep a length that its text no
// longer has, so that the library's getter ends the process and its writers read past
// the text. The text is read back through comparisons alone, one byte at a time.
std::string TextOfStringNode(plist_t node) {
    std::string text;
    while (text.size() < kMaxText) {
        // The node's text ends here when it equals `text` with its terminator.
        if (plist_string_val_compare_with_size(node, text.c_str(), text.size() + 1) == 0) break;
        text.push_back('\x01');
        unsigned low = 1;
        unsigned high = 255;
        while (low < high) {
            const unsigned middle = (low + high + 1) / 2;
            text.back() = static_cast<char>(middle);
            if (plist_string_val_compare_with_size(node, text.c_str(), text.size()) < 0)
                high = middle - 1;
            else
                low = middle;
        }
        text.back() = static_cast<char>(low);
    }
    return text;
}

void AppendError(std::string& errors, std::string_view text) {
    if (!errors.empty()) errors += ", ";
    errors += text;
}

// Looks the key up: the node when it has the wanted type; otherwise the failure, with
// its text appended unless optional, and the output cleared for a missing key.
template <typename Clear>
plist_t Lookup(plist_t dictionary, const char* key, bool optional, std::string& errors, plist_type wanted,
               plist_type alsoAccepted, GetPListValueResult& result, Clear&& clear) {
    const bool isDictionary = dictionary && plist_get_node_type(dictionary) == PLIST_DICT;
    const plist_t node = isDictionary ? plist_dict_get_item(dictionary, key) : nullptr;
    if (!node) {
        clear();
        result.m_code = LOCKDOWN_E_MISSING_KEY;
        if (!optional) AppendError(errors, std::string("Could not fetch ") + key + ": MISSING_KEY");
        return nullptr;
    }
    const plist_type found = plist_get_node_type(node);
    if (found != wanted && found != alsoAccepted) {
        result.m_code = LOCKDOWN_E_PLIST_ERROR;
        if (!optional)
            AppendError(errors, std::string("Could not fetch ") + key + ": Type mismatch (wanted " +
                                    std::string(plist_type_name(wanted)) + ", found " +
                                    std::string(plist_type_name(found)) + ")");
        return nullptr;
    }
    return node;
}

}  // namespace

std::string_view GetLockdownErrorMessage(lockdownd_error_t error) {
    static constexpr std::array<std::string_view, 40> texts{
        "SUCCESS",
        "INVALID_ARG",
        "INVALID_CONF",
        "PLIST_ERROR",
        "PAIRING_FAILED",
        "SSL_ERROR",
        "DICT_ERROR",
        "RECEIVE_TIMEOUT",
        "MUX_ERROR",
        "NO_RUNNING_SESSION",
        "INVALID_RESPONSE",
        "MISSING_KEY",
        "MISSING_VALUE",
        "GET_PROHIBITED",
        "SET_PROHIBITED",
        "REMOVE_PROHIBITED",
        "IMMUTABLE_VALUE",
        "PASSWORD_PROTECTED",
        "USER_DENIED_PAIRING",
        "PAIRING_DIALOG_RESPONSE_PENDING",
        "MISSING_HOST_ID",
        "INVALID_HOST_ID",
        "SESSION_ACTIVE",
        "SESSION_INACTIVE",
        "MISSING_SESSION_ID",
        "INVALID_SESSION_ID",
        "MISSING_SERVICE",
        "INVALID_SERVICE",
        "SERVICE_LIMIT",
        "MISSING_PAIR_RECORD",
        "SAVE_PAIR_RECORD_FAILED",
        "INVALID_PAIR_RECORD",
        "INVALID_ACTIVATION_RECORD",
        "MISSING_ACTIVATION_RECORD",
        "SERVICE_PROHIBITED",
        "ESCROW_LOCKED",
        "PAIRING_PROHIBITED_OVER_THIS_CONNECTION",
        "FMIP_PROTECTED",
        "MC_PROTECTED",
        "MC_CHALLENGE_REQUIRED",
    };
    if (error == LOCKDOWN_E_UNKNOWN_ERROR) return "UNKNOWN_ERROR";
    return Negative(texts, error);
}

std::string_view GetDeviceErrorMessage(idevice_error_t error) {
    static constexpr std::array<std::string_view, 8> texts{
        "SUCCESS", "INVALID_ARG", "UNKNOWN_ERROR", "NO_DEVICE", "NOT_ENOUGH_DATA", "?", "SSL_ERROR", "TIMEOUT",
    };
    return Negative(texts, error);
}

std::string_view GetDiagnosticsErrorMessage(diagnostics_relay_error_t error) {
    static constexpr std::array<std::string_view, 5> texts{
        "SUCCESS",
        "DIAGNOSTICS_RELAY_E_INVALID_ARG",
        "DIAGNOSTICS_RELAY_E_PLIST_ERROR",
        "DIAGNOSTICS_RELAY_E_MUX_ERROR",
        "DIAGNOSTICS_RELAY_E_UNKNOWN_REQUEST",
    };
    if (error == DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR) return "DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR";
    return Negative(texts, error);
}

std::string_view plist_type_name(plist_type type) {
    static constexpr std::array<std::string_view, 11> texts{
        "Boolean", "UInt", "Real", "String", "Array", "Dict", "Date", "Data", "Key", "UID", "None",
    };
    const int index = static_cast<int>(type);
    return index >= 0 && index < static_cast<int>(texts.size()) ? texts[static_cast<std::size_t>(index)] : "?";
}

std::string_view plist_type_name(plist_t node) { return plist_type_name(plist_get_node_type(node)); }

GetPListValueResult GetPListValue(std::string& out, plist_t dictionary, const char* key, bool optional,
                                  std::string& errors) {
    GetPListValueResult result;
    const plist_t node =
        Lookup(dictionary, key, optional, errors, PLIST_STRING, PLIST_DATA, result, [&out] { out.clear(); });
    if (!node) return result;
    if (plist_get_node_type(node) == PLIST_STRING) {
        out = TextOfStringNode(node);
        return result;
    }
    char* value = nullptr;
    std::uint64_t length = 0;
    plist_get_data_val(node, &value, &length);
    while (length > 0 && value[length - 1] == '\0') --length;
    out.assign(value ? value : "", static_cast<std::size_t>(length));
    std::free(value);
    return result;
}

GetPListValueResult GetPListValue(std::uint64_t& out, plist_t dictionary, const char* key, bool optional,
                                  std::string& errors) {
    GetPListValueResult result;
    if (const plist_t node =
            Lookup(dictionary, key, optional, errors, PLIST_UINT, PLIST_UINT, result, [&out] { out = 0; }))
        plist_get_uint_val(node, &out);
    return result;
}

GetPListValueResult GetPListValue(bool& out, plist_t dictionary, const char* key, bool optional, std::string& errors) {
    GetPListValueResult result;
    if (const plist_t node =
            Lookup(dictionary, key, optional, errors, PLIST_BOOLEAN, PLIST_BOOLEAN, result, [&out] { out = false; })) {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        out = value != 0;
    }
    return result;
}

}  // namespace qdrm::api
