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
#include "qdrmhttp/server/Message.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::http {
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
};

// The answer to one request read on `connection`'s session.
SessionAnswer AnswerRequest(const std::shared_ptr<SocketConnectionInterface>& connection, Request&& request,
                            std::int32_t sessionNumber);

struct TokenCheck {
    bool allowed = true;
    // Set when a token was presented and validated for this request.
    bool validated = false;
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string error;
};
// Whether the request may go on: the bearer token (header or "authorization" argument)
// and the peer decide.
TokenCheck ValidateConnectionForJWKSandJWT(SocketConnectionInterface& connection, const Request& request,
                                           std::int32_t sessionNumber);

// Routes one request that passed the checks.
Response handle_request(const std::shared_ptr<SocketConnectionInterface>& connection, Request&& request);

// Deflates a body of more than 256 bytes when `acceptEncoding` names deflate.
void CompressResponse(Response& response, std::string_view acceptEncoding);

// "<address>:<port>".
const char* GetDebugNameForStream(FixedString<128>& out, const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qdrm::http::ssl
