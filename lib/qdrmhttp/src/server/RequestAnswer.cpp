#include "qdrmhttp/server/RequestAnswer.h"

#include <charconv>
#include <cstdio>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "ClientFaults.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmhttp/server/ConnectionSecurity.h"
#include "qdrmhttp/server/HttpException.h"
#include "qdrmhttp/server/JsonRpcTarget.h"
#include "qdrmhttp/server/MimeType.h"
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmhttp/server/TrustedOrigins.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ZLibOps.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::http::ssl {

namespace http = boost::beast::http;

namespace {

constexpr const char* kHttpSection = "lib.http";
// Bodies up to this size are sent as they are.
constexpr std::size_t kCompressAbove = 256;
constexpr const char* kInvalidTransferEncoding = "Invalid Transfer-Encoding";
constexpr const char* kInvalidContentLength = "Invalid Content-Length";

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

SessionAnswer FinalAnswer(Response&& response) {
    // Nothing more is read on this connection, so the client is told that it closes.
    response.keep_alive(false);
    SessionAnswer answer;
    answer.response = std::move(response);
    answer.final = true;
    return answer;
}

bool IsTrustedLoopback(const SocketConnectionInterface& connection, const Request& request) {
    return IsTrustedLoopbackRequest(connection.m_isLoopback, request);
}

// Where the target's JSON-RPC text starts (npos for none): the connection says which of
// its paths are routes that take brackets as data.
std::size_t JsonRpcStart(const SocketConnectionInterface& connection, std::string_view target) {
    return FindJsonRpcText(target, connection.IsRoutePath(TargetPath(target)));
}

bool CarriesJsonRpc(const SocketConnectionInterface& connection, const Request& request) {
    if (request.method() == http::verb::get && View(request[http::field::content_type]) == "application/json")
        return true;
    return JsonRpcStart(connection, View(request.target())) != std::string::npos;
}

bool IsHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" is followed by two hexadecimal digits.
bool HasValidEscapes(std::string_view target) noexcept {
    for (std::size_t at = target.find('%'); at != std::string_view::npos; at = target.find('%', at + 1))
        if (at + 2 >= target.size() || !IsHexDigit(target[at + 1]) || !IsHexDigit(target[at + 2])) return false;
    return true;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view lowerWord) noexcept {
    if (text.size() < lowerWord.size()) return false;
    for (std::size_t at = 0; at + lowerWord.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < lowerWord.size()) {
            char c = text[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lowerWord[i]) break;
            ++i;
        }
        if (i == lowerWord.size()) return true;
    }
    return false;
}

void LogRequest(const SocketConnectionInterface& connection, const Request& request) {
    QDRM_LOG_DEBUG(kHttpSection, "[%s] %s %s", connection.GetLoggingName(), std::string(View(request.method_string())).c_str(),
                   QuotedForLog(DecodeURI(View(request.target()))).c_str());
}

// Fields of the standard header that a handler did not set itself; the version and
// keep-alive are the request's.
void ApplyStandardFields(Response& response, const Request& request) {
    const Response standard = CreateStandardHeader(request, response.result());
    for (const auto& field : standard) {
        if (field.name() == http::field::connection) continue;
        if (response.find(field.name_string()) == response.end()) response.insert(field.name_string(), field.value());
    }
    response.version(request.version());
    response.keep_alive(request.keep_alive());
}

Response ErrorObject(const Request& request, unsigned status, const char* message) {
    json::DocumentCreator document;
    json::ValueReference root(document);
    root["error"]["code"] = status;
    root["error"]["message"] = message;
    // A few bytes, made whatever the budget says: this is the answer in place of a handler's
    // failure, and a refusal here would leave the request unanswered.
    return CreateStandardHeaderJson(request, json::ToString(document.GetDocument(), true),
                                    static_cast<http::status>(status));
}

Response JsonRpcInTarget(const std::shared_ptr<SocketConnectionInterface>& connection, const Request& request,
                         const TargetJsonRpc& jsonRpc) {
    const std::string& decoded = jsonRpc.decoded;
    const rapidjson::ParseResult& result = jsonRpc.parsed;
    const rapidjson::Document& parsed = jsonRpc.document;
    json::DocumentCreator reply;
    json::ValueReference root(reply);
    if (result.IsError()) {
        char message[160];
        std::snprintf(message, sizeof message, "Invalid JSON : %s @ offset %zu of ",
                      json::GetRapidJsonParseErrorString(result.Code()), result.Offset());
        root["jsonrpc"] = "2.0";
        root["id"] = "Could not parse id";
        root["error"]["code"] = -32600;
        root["error"]["message"] = std::string(message) + decoded;
        return CreateStandardHeader(request, reply.GetDocument(), http::status::bad_request);
    }
    // The text is made beside the replies once there is room for it (AnswerText).
    if (connection->OnWebSocketRequest(json::DocumentCreatorReference(reply), json::ConstValueReference(parsed)))
        return CreateStandardHeader(request, reply.GetDocument(), http::status::ok);

    json::DocumentCreator refusal;
    json::ValueReference answer(refusal);
    answer["jsonrpc"] = "2.0";
    // A text without an "id" (or no object at all) is answered with a null one.
    if (parsed.IsObject() && parsed.HasMember("id"))
        answer["id"] = json::ConstValueReference(parsed["id"]);
    else
        answer["id"].GetValue().SetNull();
    answer["error"]["code"] = -32600;
    answer["error"]["message"] = "Unhandled request";
    return CreateStandardHeader(request, refusal.GetDocument(), http::status::bad_request);
}

}  // namespace

bool ChangesState(const Request& request) {
    const http::verb method = request.method();
    return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

const char* GetDebugNameForStream(FixedString<128>& out, const boost::asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    const std::string address = endpoint.address().to_string(ec);
    char text[128];
    std::snprintf(text, sizeof text, "%s:%d", address.c_str(), static_cast<int>(endpoint.port()));
    out = std::string_view(text);
    return out.c_str();
}

namespace {

// Where the token check stands before any validation.
struct TokenStep {
    TokenCheck check;
    // A token to validate; then FinishTokenCheck decides.
    std::string token;
    bool loopback = false;
};

TokenStep DecideToken(SocketConnectionInterface& connection, const Request& request) {
    TokenStep step;
    auto refuse = [&step](http::status status, std::string error) {
        step.check.allowed = false;
        step.check.status = status;
        step.check.error = std::move(error);
        return step;
    };

    std::string token;
    const std::string_view authorization = View(request[http::field::authorization]);
    if (authorization.size() >= 7 && authorization.starts_with("Bearer ")) token = authorization.substr(7);
    if (token.empty()) {
        const std::string_view target = View(request.target());
        if (!HasValidEscapes(target)) return refuse(http::status::bad_request, "Invalid query");
        // Argument names are kept raw, so only a target that holds the name can carry it.
        if (ContainsIgnoringCase(target, "authorization")) {
            Query query;
            if (!query.Parse(target)) return refuse(http::status::bad_request, "Invalid query");
            Query::GetArgumentHelper(token, query.m_arguments, "authorization");
        }
    }

    step.loopback = IsTrustedLoopback(connection, request);
    // This computer's clients without a token pass as they are: the organisation file,
    // read from disk, is not looked at for each of their requests.
    if (token.empty() && step.loopback) return step;
    const bool configured = ConnectionSecurity::Get()->HaveJWKSConfig();
    if (token.empty())
        return refuse(http::status::unauthorized, configured ? "No authorisation token found"
                                                             : "No authorisation token given and no JWKS configuration found");
    if (!configured) {
        if (step.loopback) return step;
        return refuse(http::status::unauthorized, "No JWKS configuration found");
    }
    step.token = std::move(token);
    return step;
}

TokenCheck FinishTokenCheck(SocketConnectionInterface& connection, bool loopback, bool valid, const std::string& error,
                            const TokenGrant& grant, std::int32_t sessionNumber) {
    TokenCheck check;
    if (valid) {
        connection.SetAuthorisedConnection(grant);
        check.validated = true;
        return check;
    }
    if (loopback) {
        ClientFaults::Current()->m_tokenOnLoopback.Occurred("validate[%d] %s", sessionNumber, error.c_str());
        return check;
    }
    check.allowed = false;
    check.status = http::status::unauthorized;
    check.error = error;
    return check;
}

// A body framed two ways, or with two lengths, is read differently by different parsers:
// refused, and the connection closed (RFC 9112). The text of the refusal, or null.
const char* FramingFault(const Request& header) {
    const bool lengthGiven = header.find(http::field::content_length) != header.end();
    if (header.find(http::field::transfer_encoding) != header.end() && (!header.chunked() || lengthGiven))
        return kInvalidTransferEncoding;
    if (!lengthGiven) return nullptr;
    const std::string_view length = View(header[http::field::content_length]);
    if (header.count(http::field::content_length) > 1 || length.empty() ||
        length.find_first_not_of("0123456789") != std::string_view::npos)
        return kInvalidContentLength;
    return nullptr;
}

HeaderAnswer Final(Response&& response) {
    HeaderAnswer answer;
    answer.next = HeaderAnswer::Next::Answer;
    answer.answer = FinalAnswer(std::move(response));
    return answer;
}

// The checks after the token's.
HeaderAnswer AfterToken(const std::shared_ptr<SocketConnectionInterface>& connection, const Request& header,
                        bool validated) {
    // A page of another web site may send requests here but must not act through them
    // (a WebSocket carries JSON-RPC too).
    const bool upgrade = boost::beast::websocket::is_upgrade(header);
    if (!validated && IsCrossOriginRequest(header) &&
        (ChangesState(header) || CarriesJsonRpc(*connection, header) || upgrade))
        return Final(ResponseForbidden(header, "Requests from other origins need a valid token"));
    if (upgrade && !connection->AreWebSocketsSupported())
        return Final(CreateStandardHeader(header, "WebSockets are not supported", http::status::not_implemented));
    // A route the token may not use is refused before its body is read: the body would take
    // memory and time for nothing. (A JSON-RPC text names its method only in the text.)
    if (!upgrade && !CarriesJsonRpc(*connection, header))
        if (const std::string refusal = connection->RefusalBeforeBody(header); !refusal.empty())
            return Final(ErrorObject(header, 401, refusal.c_str()));
    const std::size_t limit = connection->GetRequestBodyLimit(header);
    const auto length = header.find(http::field::content_length);
    if (length != header.end()) {
        std::uint64_t declared = 0;
        const std::string_view text = View(length->value());
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), declared);
        if (error != std::errc() || end != text.data() + text.size() || declared > limit) {
            HeaderAnswer answer;
            answer.next = HeaderAnswer::Next::Answer;
            answer.answer = BodyTooLarge(header, limit);
            return answer;
        }
    }
    return {};
}

}  // namespace

TokenCheck ValidateConnectionForJWKSandJWT(SocketConnectionInterface& connection, const Request& request,
                                           std::int32_t sessionNumber) {
    TokenStep step = DecideToken(connection, request);
    if (!step.check.allowed || step.token.empty()) return step.check;
    std::string error;
    TokenGrant grant;
    const bool valid = ConnectionSecurity::Get()->ValidateToken(error, grant, step.token);
    return FinishTokenCheck(connection, step.loopback, valid, error, grant, sessionNumber);
}

HeaderAnswer CheckRequestHeader(const std::shared_ptr<SocketConnectionInterface>& connection, const Request& header) {
    LogRequest(*connection, header);

    if (header.method() == http::verb::options) {
        Response response = CreateStandardHeader(header, http::status::ok);
        response.set(http::field::content_type, "text/plain");
        response.prepare_payload();
        return Final(std::move(response));
    }
    if (!connection->m_isLoopback && !connection->m_isSsl) return Final(InvalidExternalRequest(header));
    if (const char* fault = FramingFault(header)) return Final(ResponseBadRequest(header, fault));

    TokenStep step = DecideToken(*connection, header);
    if (!step.check.allowed)
        return Final(CreateStandardHeader(header, std::move(step.check.error), step.check.status));
    if (!step.token.empty()) {
        HeaderAnswer answer;
        answer.next = HeaderAnswer::Next::ValidateToken;
        answer.token = std::move(step.token);
        answer.loopback = step.loopback;
        return answer;
    }
    return AfterToken(connection, header, false);
}

HeaderAnswer CheckValidatedToken(const std::shared_ptr<SocketConnectionInterface>& connection, const Request& header,
                                 std::int32_t sessionNumber, bool loopback, bool valid, const std::string& error,
                                 const TokenGrant& grant) {
    TokenCheck check = FinishTokenCheck(*connection, loopback, valid, error, grant, sessionNumber);
    if (!check.allowed) return Final(CreateStandardHeader(header, std::move(check.error), check.status));
    return AfterToken(connection, header, check.validated);
}

std::optional<Response> ContinueAnswer(const Request& header) {
    // An HTTP/1.0 client knows no interim answer: its expectation is ignored.
    if (header.version() < 11 || !boost::beast::iequals(header[http::field::expect], "100-continue")) return std::nullopt;
    return Response(http::status::continue_, header.version());
}

SessionAnswer BodyTooLarge(const Request& header, std::size_t limit) {
    char text[96];
    std::snprintf(text, sizeof text, "The request body is larger than %zu bytes", limit);
    return FinalAnswer(CreateStandardHeader(header, std::string_view(text), http::status::payload_too_large));
}

std::optional<SessionAnswer> FramingRefusal(const Request& partialHeader, boost::system::error_code parseError) {
    if (parseError == http::error::bad_transfer_encoding)
        return FinalAnswer(ResponseBadRequest(partialHeader, kInvalidTransferEncoding));
    if (parseError == http::error::bad_content_length || parseError == http::error::multiple_content_length)
        return FinalAnswer(ResponseBadRequest(partialHeader, kInvalidContentLength));
    return std::nullopt;
}

namespace {

// A refusal for want of memory: the client may try again in a second.
SessionAnswer NoMemory(Response&& response) {
    response.set(http::field::retry_after, "1");
    return FinalAnswer(std::move(response));
}

}  // namespace

SessionAnswer NoMemoryForBody(const Request& header) {
    return NoMemory(CreateStandardHeader(header, "The service has no memory to spare for the request body",
                                         http::status::service_unavailable));
}

SessionAnswer ClosingToMakeRoom(const Request& header) {
    Response response = CreateStandardHeader(
        header, "The service closes this connection to make room for another client: send the request again",
        http::status::service_unavailable);
    response.set(http::field::retry_after, "1");
    return FinalAnswer(std::move(response));
}

SessionAnswer NoMemoryForAnswer(const Request& header) {
    return NoMemory(CreateStandardHeader(header, kNoMemoryForAnswer, http::status::service_unavailable));
}

SessionAnswer NoMemoryForAnswer(const Response& built) {
    Response response = CreateStandardHeader(http::status::service_unavailable);
    response.version(built.version());
    if (const auto origin = built.find(http::field::access_control_allow_origin); origin != built.end())
        response.set(http::field::access_control_allow_origin, origin->value());
    response.set(http::field::content_type, "text/plain");
    response.body() = kNoMemoryForAnswer;
    response.prepare_payload();
    return NoMemory(std::move(response));
}

TargetJsonRpc ReadTargetJsonRpc(const SocketConnectionInterface& connection, const Request& request) {
    const std::string_view target = View(request.target());
    return qdrm::http::ReadTargetJsonRpc(target, connection.IsRoutePath(TargetPath(target)));
}

SessionAnswer AnswerRequest(const std::shared_ptr<SocketConnectionInterface>& connection, Request&& request,
                            const TargetJsonRpc& jsonRpc, AnswerHold* hold) {
    if (!request.body().empty())
        QDRM_LOG_DEBUG(kHttpSection, "[%s] Body: %s", connection->GetLoggingName(),
                       QuotedForLog(request.body()).c_str());
    if (boost::beast::websocket::is_upgrade(request)) {
        SessionAnswer answer;
        answer.final = true;
        answer.upgrade.emplace(std::move(request));
        return answer;
    }
    SessionAnswer answer;
    answer.acceptEncoding = View(request[http::field::accept_encoding]);
    answer.memory = std::make_unique<BudgetShare>(ClaimantOf(connection->GetRemoteEndpoint().address()));
    // The answer to a request that changed something is sent whatever the budget says.
    bool mayRefuse = !ChangesState(request);
    {
        const BuildingAnswer building(*answer.memory, mayRefuse);
        const AnswerHold::Building holding(hold);
        answer.response = handle_request(connection, std::move(request), jsonRpc, &answer.noMemory);
        // A batch whose requests ran holds what they did.
        mayRefuse = BuildingAnswer::MayRefuse();
    }
    // What it was made of went with the handler: it holds its text. A text made without
    // asking for room (a route's own) is counted within the budget's limit too, or goes
    // at once: counted past the limit, it would hold what the others are refused.
    const std::size_t held = answer.response.body().capacity();
    if (!mayRefuse) {
        answer.memory->CoverAnyway(held);
    } else if (!answer.noMemory && !answer.memory->Cover(held)) {
        Response built = std::move(answer.response);
        answer.memory->Cover(0);
        answer.response = NoMemoryForAnswer(built).response;
        answer.noMemory = true;
    }
    return answer;
}

Response handle_request(const std::shared_ptr<SocketConnectionInterface>& connection, Request&& request,
                        const TargetJsonRpc& jsonRpc, bool* noMemory) {
    const auto shared = std::make_shared<Request>(std::move(request));
    const Request& req = *shared;
    const std::string_view target = View(req.target());
    if (target.empty() || target.front() != '/' || target.find("/../") != std::string_view::npos)
        return ResponseBadRequest(req, "Illegal request-target");

    try {
        if (jsonRpc.Carried()) return JsonRpcInTarget(connection, req, jsonRpc);

        Response response{http::status::ok, 11};
        const bool handled =
            connection->OnInternalHttpApiRequest(response, shared) || connection->OnHttpApiRequest(response, shared);
        if (!handled) {
            const http::verb method = req.method();
            if (method == http::verb::delete_ || method == http::verb::get || method == http::verb::head)
                return ResponseNotFound(req, target);
            return ResponseBadRequest(req, target);
        }
        if (View(response[http::field::content_type]) == "application/json" &&
            (response.body().empty() || response.body().back() != '\n')) {
            // Within its capacity (a text made around a large string has room behind it)
            // the text takes the byte where it is; else it is made anew at its length:
            // grown by a byte, it would take twice as much.
            if (response.body().capacity() > response.body().size()) {
                response.body().push_back('\n');
            } else {
                std::string text;
                text.reserve(response.body().size() + 1);
                text.append(response.body()).push_back('\n');
                response.body().swap(text);
            }
        }
        if (req.method() == http::verb::head) {
            Response head = CreateStandardHeader(req, http::status::ok);
            head.set(http::field::content_type, mime_type(target));
            head.content_length(response.body().size());
            return head;
        }
        ApplyStandardFields(response, req);
        response.prepare_payload();
        return response;
    } catch (const json::NoRoomForText&) {
        if (noMemory) *noMemory = true;
        return NoMemoryForAnswer(req).response;
    } catch (const http_exception& e) {
        return ErrorObject(req, e.Status(), e.what());
    } catch (const std::exception& e) {
        return ErrorObject(req, 500, e.what());
    }
}

void CompressResponse(Response& response, std::string_view acceptEncoding, BudgetShare* memory) {
    if (acceptEncoding.size() < 7 || acceptEncoding.find("deflate") == std::string_view::npos) return;
    if (response.body().size() <= kCompressAbove) return;
    // The compressed form, about as large as the text at most, is made beside it only while
    // the budget has room for both: otherwise the text goes as it is.
    const std::size_t text = memory ? memory->Covered() : 0;
    if (memory && !memory->Cover(text + response.body().size())) return;
    zip::DeflateStream stream(1);
    std::string compressed;
    // A failure leaves the body as it was, sent without compression.
    if (!zip::detail::ZLibOps_<true>::process(stream, compressed, response.body())) {
        if (memory) memory->CoverAnyway(text);
        return;
    }
    if (memory) memory->CoverAnyway(text + compressed.capacity());
    response.set(http::field::content_encoding, "deflate");
    response.body() = std::move(compressed);
    response.prepare_payload();
    if (memory) memory->CoverAnyway(response.body().capacity());
}

}  // namespace qdrm::http::ssl
