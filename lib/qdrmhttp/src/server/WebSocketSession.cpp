#include "WebSocketSession.h"

#include <boost/beast/http/field.hpp>

namespace qdrm::http {

std::atomic<std::uint32_t> g_idWebSocketSessions{0};

}  // namespace qdrm::http

namespace qdrm::http::ssl {

const char* CheckWebSocketSubProtocol(const Request& request) {
    namespace field = boost::beast::http;
    const auto protocol = request[field::field::sec_websocket_protocol];
    // The whole field, case and all: "JSONRPC" or "jsonrpc, other" are not ours.
    if (!protocol.empty()) return protocol == "jsonrpc" ? nullptr : "Unsupported SubProtocol";
    return request[field::field::accept] == "application/json-rpc" ? nullptr : "Missing SubProtocol";
}

}  // namespace qdrm::http::ssl
