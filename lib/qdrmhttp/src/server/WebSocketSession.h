#pragma once
// JSON-RPC over a WebSocket (over plain TCP or TLS) that an HTTP session hands over after
// an upgrade request: the handshake with the subprotocol "jsonrpc", then one reply
// message for each JSON text received and the notifications the connection posts.
#include <atomic>
#include <cstdint>
#include <memory>

#include "beast/TransportStream.h"
#include "qdrmhttp/server/Message.h"
#include "qdrmhttp/server/SocketConnection.h"

namespace qdrm::http {

class SocketConnectionInterface;

// The serial numbers of WebSocket sessions of both kinds; the first gets 1.
extern std::atomic<std::uint32_t> g_idWebSocketSessions;

}  // namespace qdrm::http

namespace qdrm::http::ssl {

// Why an upgrade request is refused before the handshake: "Unsupported SubProtocol",
// "Missing SubProtocol", or null when it may go on.
const char* CheckWebSocketSubProtocol(const Request& request);

// Called by a hand-over between its steps, once the WebSocket session owns the stream and
// before the connection is bound to it; null but in tests, which pause there.
extern std::atomic<void (*)()> g_betweenHandOverSteps;

// Gives `stream` and `connection` to a new WebSocket session, which answers `request`.
void make_websocket_session(TransportStream&& stream, Request&& request,
                            std::shared_ptr<SocketConnectionInterface> connection, SessionTiming timing);

}  // namespace qdrm::http::ssl
