#pragma once
// One network session (HTTP, WebSocket or raw JSON stream, with or without TLS) as its
// connection object sees it. The operations may be called from any thread; a session
// moves the work onto its own strand.
#include <string>

namespace qdrm::http::ssl {

class socket_session_interface {
public:
    virtual ~socket_session_interface() = default;

    // Sends one text (a notification) to the peer.
    virtual void Post(const std::string& text) = 0;
    virtual void Post(std::string&& text) = 0;
    // Switches the session's idle time-out on or off.
    virtual void SetTimeoutEnabled(bool enabled) = 0;
    virtual void CloseConnection() = 0;
    // Ends the session at once, whatever its kind, without waiting for the peer: it lost
    // its right to the connection.
    virtual void Abort() { CloseConnection(); }
    // Ends the session gently, to make room for another connection (Ending::Gently).
    virtual void Retire() { Abort(); }
    // Whether the session can send notifications to its peer: an HTTP session answers
    // requests only.
    virtual bool DeliversNotifications() const { return true; }
    // "http", "https", "ws", "wss" or "socket".
    virtual const char* GetConnectionType() const = 0;
};

}  // namespace qdrm::http::ssl
