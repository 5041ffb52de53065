// The routes that change hubs: command lines, port LEDs, port modes and stored settings.
#include <chrono>

#include "RestReplies.h"
#include "RestResolvers.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/ClientTurn.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/device/SettingsLine.h"
#include "qdrmapi/jsonrpc/CommandLineCap.h"
#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

using rest::ErrorObject;
using rest::ReplyError;
using rest::ReplyJson;

namespace beast_http = boost::beast::http;

namespace {

constexpr const char* kModeRefused = "This hub does not support that mode";
constexpr const char* kModeRefusedDetail =
    "The mode must be one of 'on', 'off', 'charge' or 'detect'. 'charge' and 'detect' are only for legacy hubs.";
constexpr const char* kModeNotConfirmed = "The hub did not confirm the mode";
constexpr const char* kSettingsFailed = "Failed to set settings";
// A command line that failed with no error text (no reply in time, for one).
constexpr const char* kNoReason = "The command failed: the hub gave no reply or reason";
// Ends the output of a request that stopped as the memory the connections share ran out.
constexpr const char* kNoMemoryForOutput = "Not run, as the service has no memory to spare for their output: the last ";

// A mode the hub refused with its own error line is one it does not support; any other
// failure (the hub left before it answered, gave no reply, was not ready) says what it was.
void ReplyModeFailure(http::Response& reply, const DCCQuery& query, const std::string& error) {
    if (error.starts_with("*E"))
        ReplyError(reply, query, 400, kModeRefused, kModeRefusedDetail);
    else
        ReplyError(reply, query, 500, kModeNotConfirmed, error.empty() ? kNoReason : error);
}

// A request with more command lines than one request may run is refused whole.
void ReplyTooManyLines(http::Response& reply, const DCCQuery& query) {
    ReplyError(reply, query, 413, "Too many command lines", TooManyCommandLines());
}

bool HasContentType(const DCCQuery& query, std::string_view type) {
    const auto value = query.GetRequest()[beast_http::field::content_type];
    return std::string_view(value.data(), value.size()) == type;
}

// Sends the LED command with the colour arguments; the hub's JSON answer is the reply.
void SetLeds(http::Response& reply, DCCQuery& query, LocalDevice& hub, std::string command) {
    if (!UpdateLedCommandWithQueryParameters(command, reply, query)) return;
    rapidjson::Document answer;
    const auto error = std::make_shared<std::string>();
    if (!hub.SendCommandWaitJSONResult(command, answer, error, false, kHubCommandTimeout)) {
        GenerateLedCommandFailure(reply, *error, query);
        return;
    }
    ReplyJson(reply, query, answer);
}

// A member's value as the hub's settings line takes it: the JSON text, and for an
// array the texts of its elements separated by blanks.
std::string SettingValue(const rapidjson::Value& value) {
    if (!value.IsArray()) return json::ToString(value, false);
    std::string text;
    for (const auto& element : value.GetArray()) {
        if (!text.empty()) text += ' ';
        text += json::ToString(element, false);
    }
    return text;
}

// A text (or an array's text) that holds a line break: refused even though its JSON
// form escapes it, since the hub may store and show it as a line of its own.
bool HoldsLineBreak(const rapidjson::Value& value) {
    if (value.IsString())
        return std::string_view(value.GetString(), value.GetStringLength()).find_first_of("\r\n") != std::string_view::npos;
    if (value.IsArray())
        for (const auto& element : value.GetArray())
            if (HoldsLineBreak(element)) return true;
    return false;
}

// A script that changes the hub's stored settings needs the settings route's scope: the
// route a client takes does not widen what its token allows.
bool MayRunScript(http::Response& reply, const DCCQuery& query) {
    const http::JWTScopeType& scope = JsonHelpers::SCOPE_HUB_SETTINGS;
    if (!ScriptChangesHubSettings(query.GetRequest().body()) || query.m_connection.HasAuthorisedScope(scope, false))
        return true;
    ReplyError(reply, query, 401, "Permission denied. Requires scope " + std::string(scope.Name()));
    return false;
}

void ReplySettingsFailure(http::Response& reply, const DCCQuery& query, std::string_view output) {
    json::DocumentCreator document;
    json::ValueReference lines = ErrorObject(document, 400, kSettingsFailed)["detail"];
    lines.GetValue().SetArray();
    std::vector<std::string> parts;
    tokenise(parts, output, "\n");
    for (const std::string& line : parts) lines.push_back(line);
    ReplyJson(reply, query, document.GetDocument(), 400);
}

}  // namespace

bool RestApiV1::POST_hubs_hubId_command(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (!hub) return true;
    if (!HasContentType(query, "text/plain")) {
        ReplyError(reply, query, 400, "Invalid content type", "Expecting 'text/plain'");
        return true;
    }
    if (!MayRunScript(reply, query)) return true;
    // The lines are read in place: the body is counted as long as the request is.
    const std::vector<std::string_view> commands = SplitCommandLines(query.GetRequest().body());
    if (commands.empty()) {
        ReplyError(reply, query, 400, "No command(s) given");
        return true;
    }
    if (!TakeRequestCommandLines(commands.size())) {
        ReplyTooManyLines(reply, query);
        return true;
    }
    // What the script's lines changed on the hub (its settings, its modes) is read again
    // once, as it ends, before the answer is sent.
    LocalDevice::ReadBackAtEnd readBack(*hub);
    // What the request builds counts against the memory every connection shares, from its
    // first line until its answer waits to be written: a line runs only while there is room.
    http::AnswerPart part(http::ClaimantOf(query.m_connection.GetRemoteEndpointAddress()));
    http::BudgetShare& built = part.Share();
    const std::size_t listBytes = commands.capacity() * sizeof(std::string_view);
    unsigned status = 200;
    std::string output;
    // The script begins on the hub as it is now, before the pause that would keep the hub
    // from being read again should it leave and come back.
    hub->NoteRequestBegins();
    {
        // The polls have their turn before the script, none between its lines.
        const ClientTurn turn(*hub);
        const BlockAutoUpdates pause(*hub, "Running commands");
        for (std::size_t n = 0; n < commands.size(); ++n) {
            // Other hubs' requests take their turn between two lines; this hub stays paused.
            if (n != 0) lib::ClientWork::GiveTurn();
            // A client that left, or a stop, ends the batch here and frees the hub's polling.
            if (lib::ClientWork::Abandoned()) break;
            if (!built.Cover(listBytes + output.capacity())) {
                output.append(kNoMemoryForOutput).append(std::to_string(commands.size() - n)).append(" lines\n");
                // A 503 tells the client that nothing was done and it may try again: said only
                // when no line ran. Once one did, the answer is the output, with what did not run.
                if (n == 0) status = 503;
                break;
            }
            const std::string command(commands[n]);
            const auto lines = std::make_shared<std::vector<std::string>>();
            const auto error = std::make_shared<std::string>();
            const LineOutcome outcome = hub->SendCommandWaitOutcome(command, lines, error, false, kHubCommandTimeout);
            // A hub that left the USB tree since the script began, also when it is back
            // already, or restarted or lost its link, is read and polled again; the lines
            // meant for it as it was are not sent.
            if (outcome == LineOutcome::NotRun) {
                const std::size_t rest = commands.size() - n;
                output.append(CutAsHubLeft(*error) ? NotRunAsHubLeft(rest) : NotRunAsHubRestarted(rest)).append("\n");
                break;
            }
            output.append(">> ").append(command).append("\n");
            if (outcome == LineOutcome::Answered) {
                for (std::size_t i = 0; i < lines->size(); ++i) {
                    if (i != 0) output += '\n';
                    output += (*lines)[i];
                }
            } else {
                // A failure without a reason still shows, so that it never reads as nothing.
                output.append(error->empty() ? kNoReason : *error);
            }
            output += "\n\n";
        }
    }
    rest::ReplyText(reply, query, std::move(output), status);
    if (status == 503) reply.set(beast_http::field::retry_after, "1");
    return true;
}

bool RestApiV1::POST_hubs_hubId_ports_led(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (hub) SetLeds(reply, query, *hub, "/port/led port=all");
    return true;
}

bool RestApiV1::POST_hubs_hubId_ports_portId_led(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (!hub) return true;
    int port = 0;
    if (GetPortNumberForQuery(port, reply, query, hub)) SetLeds(reply, query, *hub, "/port/led port=" + std::to_string(port));
    return true;
}

bool RestApiV1::POST_hubs_hubId_ports_mode(http::Response& reply, DCCQuery& query) {
    const DeviceHandle hub = GetHubForQuery(reply, query, false, false);
    if (!hub) return true;
    const data::SanitisedPortMode mode = GetPortModeFromQuery(reply, query);
    if (mode == data::SanitisedPortMode::None) return true;
    const auto error = std::make_shared<std::string>();
    if (hub->SetModeAllPorts(error, mode))
        rest::ReplyTrue(reply, query);
    else
        ReplyModeFailure(reply, query, *error);
    return true;
}

bool RestApiV1::POST_hubs_hubId_ports_portId_mode(http::Response& reply, DCCQuery& query) {
    const DeviceHandle hub = GetHubForQuery(reply, query, false, false);
    if (!hub) return true;
    int port = 0;
    if (!GetPortNumberForQuery(port, reply, query, hub)) return true;
    const data::SanitisedPortMode mode = GetPortModeFromQuery(reply, query);
    if (mode == data::SanitisedPortMode::None) return true;
    const auto error = std::make_shared<std::string>();
    if (hub->SetModePort(error, static_cast<std::uint64_t>(port), mode))
        rest::ReplyTrue(reply, query);
    else
        ReplyModeFailure(reply, query, *error);
    return true;
}

bool RestApiV1::POST_hubs_hubId_settings(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (!hub) return true;
    rapidjson::Document settings;
    if (const rapidjson::ParseResult parsed = json::ParseJSONText(settings, query.GetRequest().body()); !parsed) {
        ReplyError(reply, query, 400, "Failed to parse JSON body", json::GetRapidJsonParseErrorString(parsed.Code()));
        return true;
    }
    if (!settings.IsObject()) {
        ReplyError(reply, query, 400, "Expecting a JSON object");
        return true;
    }
    // A line for each member, after the two that unlock and reset the stored settings.
    if (!TakeRequestCommandLines(settings.MemberCount() + 2)) {
        ReplyTooManyLines(reply, query);
        return true;
    }
    std::string script = "settings_unlock\nsettings_reset\n";
    for (const auto& member : settings.GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        std::string line;
        // A name or value that could end the line would add a command of its own.
        if (HoldsLineBreak(member.value) || !MakeSettingsSetLine(line, name, SettingValue(member.value))) {
            ReplySettingsFailure(reply, query,
                                 "Refused setting '" + PrintableText(name) +
                                     "': a name holds only letters, digits, '_', '.' and '-', and a value only "
                                     "printable text");
            return true;
        }
        script.append(line).append("\n");
    }
    std::string output;
    if (hub->RunNvRamStrings(output, script) == ScriptEnd::Whole)
        rest::ReplyTrue(reply, query);
    else
        ReplySettingsFailure(reply, query, output);
    return true;
}

}  // namespace qdrm::api
