/*
 * Finds the handler and the scope for a JSON-RPC method name. The constructor copies the entries
 * it is given and sorts the copy, and Find does a binary search on it, so both must order names
 * through the same Before. The one table, m_commandHandlers, is const and is not changed after its
 * construction. AnswersAtOnce keeps its own short list of names and does not consult the table, so
 * a renamed method has to be changed in both places.
 */
#include "JsonRpcMethodTable.h"

#include <algorithm>
#include <cstring>

#include "qdrmapi/jsonrpc/JsonHelpers.h"

namespace qdrm::api::detail {

namespace {

using Api = JsonRpcApi;

// These hold the addresses of the scopes, not their values. An address is known before the program
// runs, so building the table does not depend on the scope objects having been initialised first.
constexpr auto Read = &JsonHelpers::SCOPE_API_READ;
constexpr auto Write = &JsonHelpers::SCOPE_API_WRITE;
constexpr auto Admin = &JsonHelpers::SCOPE_API_ADMIN;
constexpr auto Open = &JsonHelpers::SCOPE_API_NONE;

// A name that is a prefix of another sorts first: "qdrm_get_usb" comes before "qdrm_get_usbtree".
// Neither argument may be null.
bool Before(const char* a, const char* b) noexcept { return std::strcmp(a, b) < 0; }

}  // namespace

// Sorting here lets the list below stay in any order. Only the name pointers are copied, so the
// texts must live as long as the table; string literals do.
CommandTable::CommandTable(const std::array<Entry, kSize>& entries) : m_entries(entries) {
    std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return Before(a.name, b.name); });
}

// The result points into the table's own array and stays valid as long as the table does.
const JsonRpcApi::CommandConfig* CommandTable::Find(const char* method) const noexcept {
    const auto found = std::lower_bound(m_entries.begin(), m_entries.end(), method,
                                        [](const Entry& entry, const char* name) { return Before(entry.name, name); });
    // The search yields the first entry not less than the name, which need not be equal:
    // "qdrm_connection" lands on "qdrm_connection_cli" and is refused by the comparison. A name
    // after all entries gives end(), which has to be ruled out before it is dereferenced.
    if (found == m_entries.end() || std::strcmp(found->name, method) != 0) return nullptr;
    return &found->config;
}

// A new entry needs kSize raised with it: one too many does not compile, one too few leaves an
// entry with a null name that the sort would pass to strcmp. The scope here is what a method needs
// to be called at all; qdrm_logging_sections is listed under Read and asks for Admin itself before
// it changes anything.
const CommandTable m_commandHandlers{{{
    {"qdrm_apiversion", {&Api::qdrm_apiversion, Open}},
    {"qdrm_discover", {&Api::qdrm_discover, Read}},
    {"qdrm_discover_id_to_os_reference", {&Api::qdrm_discover_id_to_os_reference, Read}},
    {"qdrm_connection_closeandlock", {&Api::qdrm_connection_closeandlock, Write}},
    {"qdrm_connection_unlock", {&Api::qdrm_connection_unlock, Write}},
    {"qdrm_connection_open", {&Api::qdrm_connection_open, Read}},
    {"qdrm_connection_close", {&Api::qdrm_connection_close, Read}},
    {"qdrm_connection_get", {&Api::qdrm_connection_get, Read}},
    {"qdrm_connection_getdictionary", {&Api::qdrm_connection_getdictionary, Read}},
    {"qdrm_connection_set", {&Api::qdrm_connection_set, Write}},
    {"qdrm_connection_setdictionary", {&Api::qdrm_connection_setdictionary, Write}},
    {"qdrm_connection_remote_set_password", {&Api::qdrm_connection_remote_set_password, Read}},
    {"qdrm_connection_remote_apiversion", {&Api::qdrm_connection_remote_apiversion, Read}},
    {"qdrm_connection_remote_add_device", {&Api::qdrm_connection_remote_add_device, Read}},
    {"qdrm_connection_remote_clear_devices", {&Api::qdrm_connection_remote_clear_devices, Read}},
    {"qdrm_exit", {&Api::qdrm_exit, Admin}},
    {"qdrm_apidetails", {&Api::qdrm_apidetails, Read}},
    {"qdrm_config_get", {&Api::qdrm_config_get, Read}},
    {"qdrm_config_set", {&Api::qdrm_config_set, Write}},
    {"qdrm_notifications", {&Api::qdrm_notifications, Read}},
    {"qdrm_get_usbtree", {&Api::qdrm_get_usbtree, Read}},
    {"qdrm_find", {&Api::qdrm_find, Read}},
    // Pairing changes which computers a phone trusts.
    {"qdrm_pair_device", {&Api::qdrm_pair_device, Write}},
    {"qdrm_firmware", {&Api::qdrm_firmware, &JsonHelpers::SCOPE_FIRMWARE}},
    // Any hub command can be sent through it.
    {"qdrm_connection_cli", {&Api::qdrm_connection_cli, Write}},
    {"qdrm_hub_get", {&Api::qdrm_connection_get, Read}},
    {"qdrm_hub_set", {&Api::qdrm_connection_set, Write}},
    {"qdrm_device_get", {&Api::qdrm_device_get, Read}},
    {"qdrm_device_set", {&Api::qdrm_device_set, Write}},
    {"qdrm_certificate", {&Api::qdrm_certificate, Open}},
    {"qdrm_authentication", {&Api::qdrm_authentication, Open}},
    {"qdrm_crash_reports", {&Api::qdrm_crash_reports, Read}},
    {"qdrm_logging_sections", {&Api::qdrm_logging_sections, Read}},
    {"qdrm_connection_data", {&Api::qdrm_connection_data, Read}},
    {"qdrm_get_usb", {&Api::qdrm_get_usb, Read}},
}}};

// The whole name must match; one that is not listed, such as "qdrm_config_set", gives false.
bool AnswersAtOnce(const char* method) noexcept {
    for (const char* quick :
         {"qdrm_apiversion", "qdrm_apidetails", "qdrm_notifications", "qdrm_config_get", "qdrm_logging_sections"})
        if (std::strcmp(method, quick) == 0) return true;
    return false;
}

}  // namespace qdrm::api::detail
