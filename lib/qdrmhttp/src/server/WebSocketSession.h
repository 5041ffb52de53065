#pragma once
// JSON-RPC over a WebSocket that an HTTP session handed over after an upgrade request:
// the handshake with the subprotocol "jsonrpc", then one reply message for each JSON
// text received and the notifications the connection posts. `Derived` supplies the
// WebSocket stream (over TLS or plain TCP).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>

#include "JsonTextSession.h"
#include "qdrmhttp/server/Message.h"

namespace qdrm::http {

// The serial numbers of WebSocket sessions of both kinds; the first gets 1.
extern std::atomic<std::uint32_t> g_idWebSocketSessions;

}  // namespace qdrm::http

namespace qdrm::http::ssl {

// Why an upgrade request is refused before the handshake: "Unsupported SubProtocol",
// "Missing SubProtocol", or null when it may go on.
const char* CheckWebSocketSubProtocol(const Request& request);

template <class Derived>
class websocket_session : public json_text_session {
public:
    // Answers the upgrade request (or refuses it with 400) and starts reading.
    void do_accept(Request&& request);

    // WebSocket time-outs are fixed when the handshake starts.
    void SetTimeoutEnabled(bool) override {}
    // Closes the WebSocket normally (1000) without waiting for the peer.
    void CloseConnection() override;

protected:
    websocket_session(std::shared_ptr<SocketConnectionInterface> connection,
                      const boost::asio::ip::tcp::endpoint& remote, const boost::asio::any_io_executor& executor,
                      SessionTiming timing);

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    std::shared_ptr<Derived> self() { return std::static_pointer_cast<Derived>(shared_from_this()); }

    void on_accept(boost::beast::error_code ec);
    // A WebSocket lives no longer than the token it was opened with.
    void EndWithGrant();
    void on_refused(boost::beast::error_code ec, std::size_t bytes);
    void do_read() override;
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void start_write(const std::string& text) override;
    boost::asio::any_io_executor get_executor() override { return derived().ws().get_executor(); }
    void close_socket() override;
    void on_broken(JsonTextFramer::Outcome outcome) override;
    void on_finished() override;

    boost::beast::flat_buffer m_buffer;
    // The 400 answer to a refused upgrade while it is written.
    std::optional<Response> m_refusal;
    // The peer sent a text over the limit, or one the memory budget had no room for: it
    // is told so and the WebSocket closes with this code (0: not so).
    std::uint16_t m_closeWhenWritten = 0;
    // The end of the grant of the token the upgrade request carried.
    std::optional<boost::asio::steady_timer> m_grantEnd;
};

}  // namespace qdrm::http::ssl
