// Apple devices on a hub's ports put into DFU mode or restarted by the hub, through its
// protected command form.
#include <chrono>

#include "RestReplies.h"
#include "RestResolvers.h"
#include "qdrmapi/device/LocalDevice.h"

namespace qdrm::api {

using rest::ErrorObject;
using rest::ReplyError;
using rest::ReplyJson;

namespace {

// A portId of this number selects all ports, just as the text "all" does.
constexpr std::uint64_t kAllPorts = 65535;
constexpr const char* kNotSupported = "This hub does not support this command";
constexpr const char* kSendFailed = "Failed to send command";

// "/port/apple/dfu/enter" or "/port/apple/reboot" by the route, for the ports given.
std::string AppleCommand(const DCCQuery& query, const std::string& ports) {
    // Both handlers build their command here. A path ending in "enter" with ports "3" gives
    // "/port/apple/dfu/enter port=3"; a path with another ending gives the reboot command.
    const char* command = query.m_path.ends_with("enter") ? "/port/apple/dfu/enter" : "/port/apple/reboot";
    return std::string(command) + " port=" + ports;
}

// Only the start of the error text is compared, so whatever the hub adds after the code does not
// matter. Both handlers turn this error into a 501.
bool IsUnknownCommand(const std::string& error) { return error.starts_with("*E400"); }

// The first port's outcome in the hub's answer, as the reply (status as its code).
void ReplyPortOutcome(http::Response& reply, const DCCQuery& query, const rapidjson::Value& ports) {
    // Stays null when the hub sent something other than an array, or an empty one, which ends in
    // the 500 reply below.
    const rapidjson::Value* first = ports.IsArray() && !ports.Empty() ? &ports[0] : nullptr;
    const rapidjson::Value* result = nullptr;
    if (first && first->IsObject())
        if (const auto found = first->FindMember("result"); found != first->MemberEnd()) result = &found->value;
    if (result && result->IsTrue()) {
        rest::ReplyTrue(reply, query);
        return;
    }
    json::DocumentCreator document;
    // A missing result or one that is not a boolean is told apart from a plain false: the first is
    // a 500, the second a 400 with the hub's explanation.
    if (!result || !result->IsFalse()) {
        ErrorObject(document, 500, "Failed to get result");
        ReplyJson(reply, query, document.GetDocument(), 500);
        return;
    }
    json::ValueReference error = ErrorObject(document, 400, "");
    // A result was found, so first points to an object here and its members can be looked up.
    // "reason" wins over "message"; with neither, the error's message becomes null instead of
    // staying an empty string.
    const auto reason = first->FindMember("reason");
    const auto message = first->FindMember("message");
    if (reason != first->MemberEnd())
        error["message"] = json::ConstValueReference(reason->value);
    else if (message != first->MemberEnd())
        error["message"] = json::ConstValueReference(message->value);
    else
        error["message"].GetValue().SetNull();
    ReplyJson(reply, query, document.GetDocument(), 400);
}

}  // namespace

bool RestApiV1::POST_hubs_dfu(http::Response& reply, DCCQuery& query) {
    // Without a hub the handler adds nothing to the reply and only reports the request as handled.
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (!hub) return true;
    rapidjson::Document answer;
    const auto error = std::make_shared<std::string>();
    // This route always addresses all ports and waits up to 5 seconds, half of what the route with
    // a port allows. On success the hub's answer is passed on as it came.
    if (hub->SendCommandWaitResultEncrypted(AppleCommand(query, "all"), answer, error, false,
                                            std::chrono::milliseconds(5000))) {
        ReplyJson(reply, query, answer);
    } else if (IsUnknownCommand(*error)) {
        // The unknown command is tested first, since its text is not empty either and would
        // otherwise end up as a 500.
        ReplyError(reply, query, 501, kNotSupported);
    } else if (error->empty()) {
        ReplyError(reply, query, 500, kSendFailed);
    } else {
        ReplyError(reply, query, 500, kSendFailed, *error);
    }
    return true;
}

bool RestApiV1::POST_hubs_ports_dfu(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (!hub) return true;
    std::int64_t number = 0;
    std::string ports;
    // The port becomes the command's text in one of three ways: a number within the hub's range,
    // the number for all ports, or the word "all". On a hub with 8 ports, 8 gives "8", 65535 gives
    // "all", and 0 or 9 gives a 400.
    if (http::Query::ReadNumber(number, query.m_pathParameters, "portId", 0, INT32_MAX) == http::Query::Number::Read) {
        const std::uint64_t count = hub->GetPortCount();
        // Has to come before the range check, which would refuse 65535 on a hub with fewer ports.
        if (static_cast<std::uint64_t>(number) == kAllPorts) {
            ports = "all";
        } else if (number < 1 || static_cast<std::uint64_t>(number) > count) {
            ReplyError(reply, query, 400, "The portId must be between 1 and " + std::to_string(count));
            return true;
        } else {
            ports = std::to_string(number);
        }
    } else if (const auto text = query.m_pathParameters.find("portId");
               text != query.m_pathParameters.end() && text->second == "all") {
        ports = "all";
    } else {
        ReplyError(reply, query, 400, "The portId must be an integer, or 'all'");
        return true;
    }

    rapidjson::Document answer;
    const auto error = std::make_shared<std::string>();
    if (!hub->SendCommandWaitResultEncrypted(AppleCommand(query, ports), answer, error, false,
                                             std::chrono::milliseconds(10000))) {
        // Each failure with the status its code names.
        if (IsUnknownCommand(*error))
            ReplyError(reply, query, 501, kNotSupported);
        else
            ReplyError(reply, query, 500, kSendFailed, *error);
        return true;
    }
    const rapidjson::Value* result = nullptr;
    // result stays null unless the answer is an object whose "result" is an object too.
    if (answer.IsObject())
        if (const auto found = answer.FindMember("result"); found != answer.MemberEnd() && found->value.IsObject())
            result = &found->value;
    // The default iterator is only a filler for a null result; the next condition tests result
    // first and so never compares it.
    const auto portsMember = result ? result->FindMember("ports") : rapidjson::Value::ConstMemberIterator();
    if (!result || portsMember == result->MemberEnd()) {
        // An answer without a port list is passed on unchanged, as there is no outcome to turn
        // into a status.
        ReplyJson(reply, query, answer);
        return true;
    }
    ReplyPortOutcome(reply, query, portsMember->value);
    return true;
}

}  // namespace qdrm::api
