/*
 * Resolves what a REST request names, such as a hub, device, port, mode or LED setting, into
 * something a route can use. Each resolver that fails writes the complete error reply itself and
 * returns an empty, None or false result, so the route only has to stop. The hub comes first: the
 * port check needs its port count, and GetLocalHubForQuery narrows the result of GetHubForQuery.
 */
#include "RestResolvers.h"

#include <algorithm>
#include <charconv>

#include "RestReplies.h"
#include "qdrmapi/rest/RestEntries.h"
#include "qdrmapi/device/FirmwareUpdateResult.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"

namespace qdrm::api {

using rest::ErrorObject;
using rest::ReplyError;
using rest::ReplyJson;

namespace {

// The words must stay in step with those GetPortModeFromString accepts.
constexpr const char* kModeDetail = "The mode must be one of 'on', 'off', 'charge' or 'detect'";

// The colours offered to a client that gave none; the hub knows more.
constexpr const char* kColourWords[] = {
    "on",      "off",         "auto",     "charging", "charged", "attached",  "resetting", "unattached",
    "profiling", "red",       "darkred",  "green",    "darkgreen", "blue",    "darkblue",  "magenta",
    "darkmagenta", "yellow",  "brown",    "cyan",     "darkcyan", "black",    "white",     "grey"};

// The error text for "pattern" repeats this number, so change both together.
constexpr std::size_t kMaxLedWord = 32;

// The word goes into the hub command unquoted. A space or '=' in it would be read as the start of
// another parameter, so only these characters are let through.
bool IsLedWord(std::string_view text) {
    if (text.empty() || text.size() > kMaxLedWord) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '#' ||
               c == '-';
    });
}

// The whole text has to be one number from 0 to 255. "128" passes, "256" is too large, "12a"
// leaves a character unread, and "-1" fails because the target is unsigned.
bool IsBrightness(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value <= 255;
}

// The argument's value, percent escapes decoded ("#" reaches the service only as "%23"),
// empty when given without a value.
bool LedArgument(std::string& value, const DCCQuery& query, std::string_view name) {
    return http::Query::GetArgumentHelper(value, query.m_arguments, name);
}

void ReplyColourChoice(http::Response& reply, const DCCQuery& query, const char* message) {
    json::DocumentCreator document;
    json::ValueReference detail = ErrorObject(document, 400, message)["detail"];
    detail["message"] = "Valid values are...";
    json::ValueReference values = detail["values"];
    values.GetValue().SetArray();
    for (const char* word : kColourWords) values.push_back(word);
    ReplyJson(reply, query, document.GetDocument(), 400);
}

}  // namespace

// Finds the hub and checks its state step by step, with the first failed check deciding the reply.
// allowFlashing waives both the flashing check and the later one for missing firmware, while
// skipReadyWait waives only the readiness check. A non-empty result means that no reply has been
// written.
DeviceHandle GetHubForQuery(http::Response& reply, DCCQuery& query, bool allowFlashing, bool skipReadyWait) {
    std::string serial;
    if (!http::Query::GetArgumentHelper(serial, query.m_pathParameters, "hubId")) {
        ReplyError(reply, query, 400, "The hubId must be specified");
        return {};
    }
    DeviceHandle hub = JsonRpcApi::GetHubByName(serial);
    if (!hub) {
        ReplyError(reply, query, 404, "The specified hub was not found");
        return {};
    }
    if (!allowFlashing && hub->IsFlashingFirmware()) {
        json::DocumentCreator document;
        json::ValueReference error = ErrorObject(document, 400, "The hub is currently flashing firmware");
        // There may be no update object even while the hub is flashing, and the reply then goes
        // out without "detail". The values are fetched once, so versions and percentage belong
        // together.
        if (const std::shared_ptr<FirmwareUpdateResult> update = hub->GetCurrentFirmwareUpdate()) {
            const FirmwareUpdateResult::Values values = update->Get();
            json::ValueReference detail = error["detail"];
            detail["version"]["old"] = values.m_previousVersion;
            detail["version"]["new"] = values.m_version;
            detail["percent"] = values.m_progress;
        }
        ReplyJson(reply, query, document.GetDocument(), 400);
        return {};
    }
    if (hub->IsLocked()) {
        ReplyError(reply, query, 403, "The specified hub is locked");
        return {};
    }
    if (hub->WasRemovedFromUSBTree()) {
        ReplyError(reply, query, 404, "The specified hub was disconnected");
        return {};
    }
    // A recorded connection error explains why the hub is not ready and is passed on with status
    // 400. Without one the cause is unknown and the status is 500.
    if (!skipReadyWait && !JsonRpcApi::HubDataReady(*hub)) {
        if (const boost::system::error_code error = hub->GetConnectionErrorCode())
            ReplyError(reply, query, 400, "Could not connect to the hub", error.message());
        else
            ReplyError(reply, query, 500, "The specified hub was not ready");
        return {};
    }
    // The revision is part of the hub's data, so it is looked at after the readiness check. With
    // skipReadyWait it is whatever is held at that moment.
    if (!allowFlashing && hub->GetData_id()->m_firmwareRevision == "Absent") {
        ReplyError(reply, query, 400, "The hub has no firmware");
        return {};
    }
    return hub;
}

LocalDeviceHandle GetLocalHubForQuery(http::Response& reply, DCCQuery& query, bool allowFlashing,
                                      bool skipReadyWait) {
    const DeviceHandle hub = GetHubForQuery(reply, query, allowFlashing, skipReadyWait);
    if (!hub) return {};
    // Both the hub's type and its actual class must match before a local handle is made from the
    // same accessor.
    if (hub->GetHubType() == HubType::Local && dynamic_cast<LocalDevice*>(hub.get()))
        return LocalDeviceHandle(hub.GetAccessor());
    json::DocumentCreator document;
    json::ValueReference error = ErrorObject(document, 400, "This operation can only be performed on a single hub");
    const std::string serial = hub->CopyDescriptor().GetSerialNumber();
    // The prefix only decides whether an explanation is added; the request is refused either way.
    if (serial.starts_with("Dock:") || serial.starts_with("Dynamic:"))
        error["detail"] = "The specified hub was a dock or dynamic device consistent of multiple hubs";
    ReplyJson(reply, query, document.GetDocument(), 400);
    return {};
}

std::shared_ptr<USBNode> GetDeviceForQuery(http::Response& reply, DCCQuery& query) {
    const auto found = query.m_pathParameters.find("deviceId");
    if (found == query.m_pathParameters.end()) {
        // Only a request for the route's own key text gets here.
        ReplyError(reply, query, 400, "The deviceId must be specified");
        return nullptr;
    }
    const std::string& serial = found->second;
    const USBTree* tree = USBTree::Instance();
    std::shared_ptr<USBNode> node = tree ? tree->FindNodeBySerialNumber(serial, true, false) : nullptr;
    // Only a node that passes both tests is returned. One that fails just the hub test gets a 400
    // saying so. One ruled out by the first test gets the same 404 as a serial number that was not
    // found or a missing tree.
    if (node && !node->IsLikelyQuendariumUnit() && !node->m_isHub) return node;
    const bool hub = node && !node->IsLikelyQuendariumUnit();
    const unsigned code = hub ? 400 : 404;
    const char* refusal = hub ? "The specified device was a hub" : "The specified device was not found";
    json::DocumentCreator document;
    ErrorObject(document, code, refusal)["id"] = serial;
    ReplyJson(reply, query, document.GetDocument(), code);
    return nullptr;
}

// Callers must go by the returned bool and not by the port: it is 0 after a parse failure but
// keeps the refused number after a range failure.
bool GetPortNumberForQuery(int& port, http::Response& reply, DCCQuery& query, const DeviceHandle& hub) {
    std::int64_t number = 0;
    port = 0;
    // The upper bound makes the cast to int below lossless.
    if (http::Query::ReadNumber(number, query.m_pathParameters, "portId", 0, INT32_MAX) != http::Query::Number::Read) {
        ReplyError(reply, query, 400, "The portId must be an integer");
        return false;
    }
    port = static_cast<int>(number);
    const std::uint64_t count = hub->GetPortCount();
    // Ports count from 1. On a hub with 8 ports, 0 and 9 both parse but are refused here, and the
    // reply states the limits 1 and 8.
    if (port >= 1 && static_cast<std::uint64_t>(port) <= count) return true;
    json::DocumentCreator document;
    json::ValueReference variable = ErrorObject(document, 400, "Invalid port number")["variable"];
    variable["name"] = "portId";
    variable["value"] = port;
    variable["min"] = 1;
    variable["max"] = count;
    ReplyJson(reply, query, document.GetDocument(), 400);
    return false;
}

// The path takes precedence, and the query argument is read only when the path has no mode. None
// means that the error reply has already been written.
data::SanitisedPortMode GetPortModeFromQuery(http::Response& reply, DCCQuery& query) {
    const std::string* text = nullptr;
    if (const auto found = query.m_pathParameters.find("mode"); found != query.m_pathParameters.end())
        text = &found->second;
    else if (const auto argument = query.m_arguments.find("mode"); argument != query.m_arguments.end())
        text = &argument->second;
    if (!text) {
        ReplyError(reply, query, 400, "'mode' argument not given", kModeDetail);
        return data::SanitisedPortMode::None;
    }
    const data::SanitisedPortMode mode = GetPortModeFromString(*text);
    if (mode == data::SanitisedPortMode::None) ReplyError(reply, query, 400, "'mode' argument invalid", kModeDetail);
    return mode;
}

// Appends the LED settings to the command, so color=red and low=10 add " color=red low=10". The
// command may already be partly extended when this returns false, so the caller must not send it
// then.
bool UpdateLedCommandWithQueryParameters(std::string& command, http::Response& reply, DCCQuery& query) {
    std::string colour;
    if (!LedArgument(colour, query, "color") && !LedArgument(colour, query, "colour")) {
        ReplyColourChoice(reply, query, "The colour/color must be specified");
        return false;
    }
    if (!IsLedWord(colour)) {
        ReplyColourChoice(reply, query, "'color' argument invalid");
        return false;
    }
    command += " color=" + colour;
    for (const char* name : {"low", "high", "pattern"}) {
        std::string value;
        // An argument that is absent is skipped, but one given without a value is empty and fails
        // the check below.
        if (!LedArgument(value, query, name)) continue;
        // Comparing through string_view compares the text; two plain char pointers would compare
        // addresses.
        const bool pattern = name == std::string_view("pattern");
        if (pattern ? !IsLedWord(value) : !IsBrightness(value)) {
            ReplyError(reply, query, 400, std::string("'") + name + "' argument invalid",
                       pattern ? "Expecting up to 32 letters, digits, '_', '#' or '-'"
                               : "Expecting a whole number from 0 to 255");
            return false;
        }
        command.append(" ").append(name).append("=").append(value);
    }
    return true;
}

void GenerateLedCommandFailure(http::Response& reply, const std::string& error, DCCQuery& query) {
    // Only an error that starts with "*E400" is taken to mean that the hub lacks the command. Any
    // other failure is reported as a general 500, without the hub's error text.
    if (!error.starts_with("*E400")) {
        ReplyError(reply, query, 500, "Error sending command");
        return;
    }
    json::DocumentCreator document;
    json::ValueReference object = ErrorObject(document, 501, "This hub does not support intelligent LED control");
    object["detail"] = "Requires one of our modern hubs with RGB LED control and our latest firmware";
    json::ValueReference supported = object["supportedHubs"];
    supported.GetValue().SetArray();
    supported.push_back("Brisolt3-C10");
    supported.push_back("Brisolt4-C16");
    ReplyJson(reply, query, document.GetDocument(), 501);
}

}  // namespace qdrm::api
