/*
 * Talks to the API service on this computer: a call is written as JSON-RPC, sent as the query of
 * an HTTP GET to localhost, and its reply is checked and decoded into records, from which hub and
 * device entities are built. Request does the transport and sorts the outcome into Reply::None,
 * NotServed or Served. Answered builds on it for the calls that return plain values, logging
 * failures and choosing which ones reach the errorAnswer callback. makeRequest and qdrm_cli bypass
 * Answered and hand errors to their caller instead.
 */
#include "qdrmintents/client/JsonRpcClient.h"

#include <algorithm>

#include "client/LocalHttpGet.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmintents/records/RecordCoding.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::intents {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// Errors of the JSON reader and writer, passed on as they are.
constexpr const char* kJsonDomain = "json";

// The writer checks encoding, so a text that is not valid UTF-8 returns false here and the whole
// request is given up.
bool WriteParam(JsonWriter& writer, const ParamValue& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return writer.String(text->data(), static_cast<rapidjson::SizeType>(text->size()));
    if (const auto* flag = std::get_if<bool>(&value)) return writer.Bool(*flag);
    return writer.Int64(std::get<std::int64_t>(value));
}

// {"jsonrpc":"2.0","id":1,"method":...,"params":...}; false when a text is not UTF-8.
bool WriteRequest(const std::string& method, const RequestParams& params, std::string& out) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    bool ok = writer.StartObject() && writer.Key("jsonrpc") && writer.String("2.0") && writer.Key("id") &&
              writer.Int(1) && writer.Key("method") &&
              writer.String(method.data(), static_cast<rapidjson::SizeType>(method.size())) && writer.Key("params");
    if (ok) {
        // A lone text becomes the value of "params" itself, while a list becomes a JSON array,
        // even with one entry.
        if (const auto* text = std::get_if<std::string>(&params)) {
            ok = WriteParam(writer, *text);
        } else {
            ok = writer.StartArray();
            // After the first failure the && skips the remaining values, so the failure is not
            // overwritten by a later success.
            for (const ParamValue& value : std::get<std::vector<ParamValue>>(params)) ok = ok && WriteParam(writer, value);
            ok = ok && writer.EndArray();
        }
    }
    ok = ok && writer.EndObject();
    // The output is assigned only on success, so no half-written request gets out.
    if (ok) out.assign(buffer.GetString(), buffer.GetSize());
    return ok;
}

IntentsError Failure(std::string description) {
    IntentsError error;
    error.description = std::move(description);
    return error;
}

// A JSON-RPC error that says the request as a whole was not served (it could not be read,
// the service failed or had no memory to spare), rather than refuse what it asked.
bool IsWholeCallError(long long code) {
    // For example, -32603 and -32050 count as whole-call errors, while -32601 and -32602 are
    // refusals of what was asked.
    return code == -32700 || code == -32600 || code == -32603 || (code >= -32099 && code <= -32000);
}

IntentsError JsonFailure(long long code, std::string description) {
    IntentsError error = Failure(std::move(description));
    error.domain = kJsonDomain;
    error.code = code;
    return error;
}

}  // namespace

JsonRpcClient::JsonRpcClient(ClientOptions options) : m_options(std::move(options)) {}

void JsonRpcClient::Log(const std::string& line) const {
    // The log callback is optional; without one, lines are dropped.
    if (m_options.log) m_options.log(line);
}

Result<std::string> JsonRpcClient::makeRequest(const std::string& method, const RequestParams& params) const {
    Reply ended = Reply::None;
    return Request(method, params, ended);
}

// Returns the raw reply body once it is known to be JSON with a "result" member; decoding that
// result is left to the caller. On return, ended is None when no reply arrived, NotServed when one
// arrived but was unusable or reported a whole-call error, and Served for a result or a refusal.
Result<std::string> JsonRpcClient::Request(const std::string& method, const RequestParams& params,
                                           Reply& ended) const {
    ended = Reply::None;
    std::string request;
    if (!WriteRequest(method, params, request))
        return JsonFailure(1, "The request could not be written as JSON: a text is not valid UTF-8");
    Log("Request: " + request);

    const LocalReply reply =
        GetFromLocalhost(m_options.port, "/?jsonrpc=" + http::EncodeURI(request, false), m_options.timeout);
    if (!reply.delivered) {
        // This failure has its own callback; ended stays None, which keeps Answered from reporting
        // it a second time through errorAnswer.
        if (m_options.unreachable)
            m_options.unreachable("http://localhost:" + std::to_string(m_options.port) + "/", reply.body);
        IntentsError error = Failure("The Quendarium API is not running");
        error.failureReason = method;
        error.recoverySuggestion = "Please install or start the Quendarium API";
        return error;
    }
    // Set before the checks, so that each early return below carries NotServed unless a later line
    // raises it to Served.
    ended = Reply::NotServed;
    Log("Response: " + reply.body);
    if (reply.status != 200) return Failure("Response code " + std::to_string(reply.status));

    // The error form is tried first. An ordinary result has no "error" member, which that record
    // requires, so its decode fails and control moves on.
    if (JsonRpcError rpcError; Decode(reply.body, rpcError)) {
        if (!IsWholeCallError(rpcError.error.code)) ended = Reply::Served;
        return Failure("Error: " + std::to_string(rpcError.error.code) + " - " + rpcError.error.message);
    }

    rapidjson::Document document;
    if (const rapidjson::ParseResult parsed = json::ParseJSONText(document, reply.body); !parsed)
        return JsonFailure(parsed.Code(), std::string("The data is not valid JSON: ") +
                                              json::GetRapidJsonParseErrorString(parsed.Code()) + " at offset " +
                                              std::to_string(parsed.Offset()));
    // The object check must come first, since RapidJSON's HasMember may only be called on an
    // object.
    if (!document.IsObject() || !document.HasMember("result")) return Failure("No result for request of " + method);
    ended = Reply::Served;
    return reply.body;
}

// Entries that were skipped are logged even when the decode succeeds, as the list is then shorter
// than the reply. A null failureLine keeps a failed decode out of the log.
template <typename Record>
DecodeResult JsonRpcClient::DecodeReply(const std::string& body, Record& record, const char* failureLine) const {
    DecodeResult decoded = Decode(body, record);
    for (const DecodeError& skipped : decoded.skipped) Log("Left out an entry that does not decode: " + skipped.Text());
    if (!decoded && failureLine) Log(failureLine + decoded.error->Text());
    return decoded;
}

// Returns true only when the record was filled. With refusalIsFalse, a refusal such as -32602 is
// logged and gives false without calling errorAnswer, whereas -32603 still calls it.
template <typename Record>
bool JsonRpcClient::Answered(const std::string& method, const RequestParams& params, Record& record,
                             const char* failureLine, bool refusalIsFalse) const {
    Reply ended = Reply::None;
    const Result<std::string> body = Request(method, params, ended);
    if (!body) {
        Log(failureLine + body.error().Describe());
        // None is left out: either the unreachable callback has had its chance, or the request
        // could not be written and is only logged.
        const bool told = ended == Reply::NotServed || (ended == Reply::Served && !refusalIsFalse);
        if (told && m_options.errorAnswer) m_options.errorAnswer(body.error());
        return false;
    }
    const DecodeResult decoded = DecodeReply(body.value(), record, failureLine);
    if (decoded) return true;
    // An undecodable answer is reported whatever refusalIsFalse says, because it is no refusal.
    if (m_options.errorAnswer)
        m_options.errorAnswer(Failure("The answer of " + method + " could not be read: " + decoded.error->Text()));
    return false;
}

std::vector<USBDeviceEntity> JsonRpcClient::qdrm_find(const std::string& what) const {
    Log("qdrm_find " + what);
    JsonRpcResponse_Find_Container found;
    if (!Answered("qdrm_find", std::vector<ParamValue>{what}, found, "Error running qdrm_find : ")) return {};

    // Found entries name their hub only by serial number, so a second request fetches the hubs. If
    // it fails, the list is empty and every device is left out below.
    const std::vector<USBHubEntity> hubs = qdrm_discover();
    std::vector<USBDeviceEntity> devices;
    devices.reserve(found.result.size());
    for (const auto& [serial, entry] : found.result) {
        const std::string& hubSerial = entry.HostDevice;
        const auto hub = std::find_if(hubs.begin(), hubs.end(),
                                      [&](const USBHubEntity& h) { return h.serialNumber.value == hubSerial; });
        // A device needs its hub; one whose hub the hub list lacks is left out.
        if (hub == hubs.end()) {
            Log("qdrm_find: no hub " + entry.HostDevice + " for device " + serial);
            continue;
        }
        // Each device gets its own copy of the hub, so devices on the same hub do not share one
        // object.
        devices.emplace_back(entry.Device, entry.HostPort, *hub);
    }
    return devices;
}

std::vector<USBHubEntity> JsonRpcClient::qdrm_discover() const {
    Log("qdrm_discover");
    JsonRpcResponse_DiscoverAll_Container discovered;
    if (!Answered("qdrm_discover", std::vector<ParamValue>{std::string("all")}, discovered,
                  "Error running qdrm_discover : "))
        return {};
    std::vector<USBHubEntity> hubs;
    hubs.reserve(discovered.result.size());
    // The records can be moved out because the reply is local and not used again. The hubs come in
    // serial number order, the order of the map.
    for (auto& [serial, hub] : discovered.result) hubs.emplace_back(std::move(hub));
    return hubs;
}

std::string JsonRpcClient::qdrm_apiversion() const {
    Log("qdrm_apiversion");
    JSON_Version_Container details;
    // Here the parameter is a lone text and not a list, so "params" is no array. A failure gives
    // an empty version text.
    if (!Answered("qdrm_apidetails", std::string(), details, "Error running qdrm_version : ")) return {};
    return details.result.semver;
}

// The two overloads differ in the JSON type that is sent: this one keeps "true" a string, the
// other sends a boolean.
bool JsonRpcClient::qdrm_hub_set(const std::string& hubSerial, const std::string& key, const std::string& value) const {
    Log("qdrm_hub_set " + hubSerial + " " + key + " " + value);
    return HubSet(hubSerial, key, value);
}

bool JsonRpcClient::qdrm_hub_set(const std::string& hubSerial, const std::string& key, bool value) const {
    Log("qdrm_hub_set " + hubSerial + " " + key + " " + (value ? "true" : "false"));
    return HubSet(hubSerial, key, value);
}

// The result is read only after a successful decode. False can therefore mean that the service
// answered false, refused the request, or could not be used; only the callbacks and the log tell
// these apart.
bool JsonRpcClient::HubSet(const std::string& hubSerial, const std::string& key, ParamValue value) const {
    JsonRpcResponse_Bool answer;
    return Answered("qdrm_hub_set", std::vector<ParamValue>{hubSerial, key, std::move(value)}, answer,
                    "Error running qdrm_hub_set : ", true) &&
           answer.result;
}

// Runs one command line on a hub. The same method may answer with a boolean or with a list of
// lines, so the body is decoded as one and then as the other.
Result<bool> JsonRpcClient::qdrm_cli(const std::string& hubSerialNumber, const std::string& command) const {
    const Result<std::string> body =
        makeRequest("qdrm_connection_cli", std::vector<ParamValue>{hubSerialNumber, command});
    if (!body) return body.error();
    // A false result is returned as a value, not as an error.
    if (JsonRpcResponse_Bool answer; Decode(body.value(), answer)) return answer.result;
    // Reply lines: the service cannot tell a hub's output from its error line, so any
    // line fails the call. No line at all is the hub accepting the command.
    if (JsonRpcResponse_cli_error lines; Decode(body.value(), lines) && !lines.result.empty()) {
        IntentsError error;
        // Only the first line supplies the code and the description; later lines are dropped.
        error.code = getErrorCodeFromCLIError(lines.result.front());
        error.description = "Quendarium Command Error: " + lines.result.front();
        // The field carries the command line here, so Describe prints the command under "Failed
        // URL".
        error.failedURL = command;
        return error;
    }
    return true;
}

// Reads the number after "*E": "*E400: text" gives 400. A text without that prefix gives -1, and
// one whose number is missing, malformed or too large gives 0.
long long getErrorCodeFromCLIError(std::string_view error) {
    if (!error.starts_with("*E")) return -1;
    // The first piece between colons, without the "*E".
    const std::size_t colon = error.find(':');
    // The prefix fills positions 0 and 1, so a colon is at 2 or later and the subtraction cannot
    // wrap. With the colon at 5 the piece is 3 characters long.
    std::string_view number = error.substr(2, colon == std::string_view::npos ? colon : colon - 2);
    if (number.empty()) return 0;
    bool negative = false;
    if (number.front() == '+' || number.front() == '-') {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return 0;
    unsigned long long value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return 0;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so value never passes 2^63. After 922337203685477580 a digit
        // 8 is still accepted, while 9 is not.
        if (value > (9223372036854775808ull - digit) / 10) return 0;  // beyond a 64-bit integer
        value = value * 10 + digit;
    }
    // 2^63 itself fits only as a negative number.
    if (!negative && value > 9223372036854775807ull) return 0;
    // Negating while unsigned lets 2^63 become the smallest 64-bit integer without signed
    // overflow.
    return negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
}

}  // namespace qdrm::intents
