#pragma once
// What an HTTP session does with one complete request, apart from reading and writing:
// the checks in their order and the routing. Shared by the plain and the TLS session.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "qdrmhttp/server/JWTScopeType.h"
#include "qdrmhttp/server/JsonRpcTarget.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/Message.h"
#include "qdrmhttp/server/TokenGrant.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::http {
class AnswerHold;
class SocketConnectionInterface;
}

namespace qdrm::http::ssl {

struct SessionAnswer {
    Response response;
    // The client's Accept-Encoding; empty when the answer is never compressed.
    std::string acceptEncoding;
    // No further request is read on the connection.
    bool final = false;
    // A WebSocket upgrade: the request goes to a WebSocket session with the stream, and
    // `response` is not sent.
    std::optional<Request> upgrade;
    // What the answer holds until it is queued (AnswerMemory.h), counted since its first part.
    std::unique_ptr<BudgetShare> memory;
    // `response` is the 503 in place of an answer the budget had no room for.
    bool noMemory = false;
};

struct TokenCheck {
    bool allowed = true;
    // Set when a token was presented and validated for this request.
    bool validated = false;
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string error;
};
// Whether the request may go on: the bearer token (header or "authorization" argument)
// and the peer decide. Validates a token at once, on the calling thread.
TokenCheck ValidateConnectionForJWKSandJWT(SocketConnectionInterface& connection, const Request& request,
                                           std::int32_t sessionNumber);

// What comes after the header of a request was read: the checks that need only the
// header run first, so that a request that is refused is refused before its body is read.
struct HeaderAnswer {
    enum class Next {
        // `answer` is final: the body is not read, and nothing more on the connection.
        Answer,
        // `token` must be validated (ConnectionSecurity::ValidateToken, away from the
        // network threads); then CheckValidatedToken decides.
        ValidateToken,
        // Read the body (at most GetRequestBodyLimit), then AnswerRequest.
        ReadBody,
    };
    Next next = Next::ReadBody;
    SessionAnswer answer;
    std::string token;
    // The peer is this machine's and names it in its Host field.
    bool loopback = false;
};
HeaderAnswer CheckRequestHeader(const std::shared_ptr<SocketConnectionInterface>& connection, const Request& header);
// The checks after the token's validation: `valid` with its grant, or the reason.
HeaderAnswer CheckValidatedToken(const std::shared_ptr<SocketConnectionInterface>& connection, const Request& header,
                                 std::int32_t sessionNumber, bool loopback, bool valid, const std::string& error,
                                 const TokenGrant& grant);
// The interim "100 Continue" to a header that passed its checks when its client waits for
// it before it sends the body (HTTP/1.1 "Expect: 100-continue"); nothing otherwise.
std::optional<Response> ContinueAnswer(const Request& header);
// The final 413 answer to a request whose body is over the connection's limit.
SessionAnswer BodyTooLarge(const Request& header, std::size_t limit);
// The final 503 answer to a request whose body the memory budget has no room for.
SessionAnswer NoMemoryForBody(const Request& header);
// The final 400 answer to a header whose parse stopped at a body framed two ways or
// twice (a Content-Length beside a Transfer-Encoding, two Content-Lengths); nothing for
// other parse errors, which end the connection without a word.
std::optional<SessionAnswer> FramingRefusal(const Request& partialHeader, boost::system::error_code parseError);

// The final 503 answer in place of one the memory budget has no room for: before it was
// built, or once built (its version and CORS field are kept).
// The final 503 with "Retry-After" to a request read on a connection that closes to make
// room for another (Ending::Gently), in place of its answer: it was not run.
SessionAnswer ClosingToMakeRoom(const Request& header);
SessionAnswer NoMemoryForAnswer(const Request& header);
SessionAnswer NoMemoryForAnswer(const Response& built);
// Anything but GET, HEAD and OPTIONS.
bool ChangesState(const Request& request);

// The JSON-RPC text of the request's target, by the connection's routes.
TargetJsonRpc ReadTargetJsonRpc(const SocketConnectionInterface& connection, const Request& request);

// The answer to one whole request that passed the header's checks; `jsonRpc`: the text of
// its target (ReadTargetJsonRpc); `hold`: what deciding where to answer it took (AnswerHold.h).
SessionAnswer AnswerRequest(const std::shared_ptr<SocketConnectionInterface>& connection, Request&& request,
                            const TargetJsonRpc& jsonRpc, AnswerHold* hold = nullptr);

// Routes one request that passed the checks; `noMemory`, if given, is set when the answer
// is the 503 in place of one the budget had no room for.
Response handle_request(const std::shared_ptr<SocketConnectionInterface>& connection, Request&& request,
                        const TargetJsonRpc& jsonRpc, bool* noMemory = nullptr);

// Deflates a body of more than 256 bytes when `acceptEncoding` names deflate; `memory`, if
// any, counts the compressed form beside the text, then in its place.
void CompressResponse(Response& response, std::string_view acceptEncoding, BudgetShare* memory = nullptr);

// "<address>:<port>".
const char* GetDebugNameForStream(FixedString<128>& out, const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qdrm::http::ssl
