#pragma once
// A blocking WebSocket client for tests: one connection to 127.0.0.1 that offers the given
// subprotocol (and per-message deflate), messages sent and read with a time limit. The
// Beast code behind it is built once, in WebSocketTestClient.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace qdrm::test {

class WebSocketTestClient {
public:
    using HandshakeResponse = boost::beast::websocket::response_type;

    // Connects and shakes hands; Open() tells whether the WebSocket is open, and
    // Handshake() holds the server's answer either way. A null `subprotocol` offers none;
    // `accept` sets the Accept field. Without `deflate` no compression is offered;
    // `receiveBuffer` sets a small socket receive buffer, so that a client that stops
    // reading soon stops the server's writes. `bearer`: a token for the upgrade request.
    WebSocketTestClient(std::uint16_t port, const char* subprotocol, const char* accept = nullptr, bool deflate = true,
                        int receiveBuffer = 0, const char* bearer = nullptr);
    ~WebSocketTestClient();
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    bool Open() const { return m_open; }
    const HandshakeResponse& Handshake() const { return m_handshake; }

    // False when the message could not be written, or not within `limit`.
    bool Send(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Sends `messages` one after the other while reading, and stops sending once a message
    // came: the message, or nothing when none came within the limit or the WebSocket closed.
    // A server that answers and closes while a message is still being sent (a refusal)
    // is heard all the same: a client that only reads once it has sent all would not read
    // at all after its send failed.
    std::optional<std::string> SendWhileReading(const std::vector<std::string>& messages,
                                                std::chrono::milliseconds limit = std::chrono::seconds(30));

    // The next message; nothing when none came within the limit or the WebSocket closed.
    std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Sends a close frame ("going away") by itself and waits for nothing: the connection
    // stays open until the client goes, as that of a peer that left without waiting for
    // the server's close frame.
    bool SendCloseFrame();

    // Why the last read failed (the close frame's arrival is websocket::error::closed).
    boost::system::error_code LastError() const { return m_lastError; }
    boost::beast::websocket::close_reason CloseReason() const;

private:
    struct Connection;

    // Runs the operation started until `done`, at most `limit`; past it the operation is
    // abandoned and the connection, of no further use, closed.
    bool Finished(const bool& done, std::chrono::milliseconds limit);

    std::unique_ptr<Connection> m_connection;
    HandshakeResponse m_handshake;
    boost::system::error_code m_lastError;
    bool m_open = false;
};

}  // namespace qdrm::test
