/*
 * Runs one WebSocket session from the upgrade request to the close as a chain of asynchronous
 * steps. do_accept either answers with a refusal or completes the handshake; on_accept then arms
 * the timer for the token's end and starts the first read, whose bytes on_read passes to Received.
 * Writes go out through start_write, and on_finished sends the close that on_broken has noted in
 * m_closeWhenWritten. Each step's handler holds the session through self(), so it lives while an
 * operation is pending; the grant timer holds it only weakly.
 */
#pragma once
// The definitions of websocket_session; included by the two session kinds, which
// instantiate it once each.
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "WebSocketSession.h"
#include "qdrmlib/Log.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmhttp/server/StandardResponses.h"

namespace qdrm::http::ssl {

namespace websocket = boost::beast::websocket;

// Messages are taken in pieces of at most this size: the text framing needs no message
// whole, and a large message is then held once, in the pending text, not twice.
inline constexpr std::size_t kReadPiece = 64 * 1024;

template <class Derived>
websocket_session<Derived>::websocket_session(std::shared_ptr<SocketConnectionInterface> connection,
                                              const boost::asio::ip::tcp::endpoint& remote,
                                              const boost::asio::any_io_executor& executor, SessionTiming timing)
    : json_text_session(std::move(connection), remote, ++g_idWebSocketSessions, true, executor, timing) {}

template <class Derived>
void websocket_session<Derived>::do_accept(Request&& request) {
    if (const char* refusal = CheckWebSocketSubProtocol(request)) {
        // The response is a member because async_write refers to it until on_refused runs. It goes
        // to the layer below the WebSocket, as without a handshake the peer still expects plain
        // HTTP.
        m_refusal.emplace(CreateStandardHeader(request, refusal, boost::beast::http::status::bad_request));
        m_refusal->keep_alive(false);
        m_refusal->prepare_payload();
        boost::beast::http::async_write(derived().ws().next_layer(), *m_refusal,
                                        boost::beast::bind_front_handler(&websocket_session::on_refused, self()));
        return;
    }
    auto& ws = derived().ws();
    // All options are set before async_accept, since the handshake negotiates the compression and
    // the decorator fills in its response. The suggested server timeouts limit the handshake and
    // idle time, with pings to keep a quiet peer connected.
    ws.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.client_enable = true;
    deflate.server_max_window_bits = 15;
    deflate.client_max_window_bits = 15;
    // Both sides keep their compression window from one message to the next, so repeated JSON
    // member names shrink well, at the price of memory held for the whole session.
    deflate.server_no_context_takeover = false;
    deflate.client_no_context_takeover = false;
    deflate.compLevel = 8;
    deflate.memLevel = 4;
    deflate.msg_size_threshold = 0;
    ws.set_option(deflate);
    // A message may inflate to no more than a text may hold.
    ws.read_message_max(JsonTextFramer::kMaxTextLength);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(boost::beast::http::field::server, GetServerFieldValue());
        // The library does not choose a subprotocol itself, and a client that asked for one may
        // drop the connection if the response names none.
        response.set(boost::beast::http::field::sec_websocket_protocol, "jsonrpc");
    }));
    ws.async_accept(request, boost::beast::bind_front_handler(&websocket_session::on_accept, self()));
}

template <class Derived>
void websocket_session<Derived>::on_refused(boost::beast::error_code, std::size_t bytes) {
    // The bytes are counted even after a failed write, as some may have gone out. Shutting down
    // only the sending side lets the peer read the whole refusal and then see the end of the
    // stream.
    SocketConnection::m_globalTotalWrote.fetch_add(bytes, std::memory_order_relaxed);
    m_connection->m_totalWrote.fetch_add(bytes, std::memory_order_relaxed);
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(derived().ws()).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send,
                                                                     ignored);
}

template <class Derived>
void websocket_session<Derived>::on_accept(boost::beast::error_code ec) {
    // A handshake the library refused or that timed out ends the session quietly.
    if (ec) return;
    EndWithGrant();
    do_read();
}

template <class Derived>
void websocket_session<Derived>::EndWithGrant() {
    const std::int64_t validUntil = m_connection->GetGrantValidUntil();
    // Zero or less sets no timer. Otherwise the value is compared with Unix time in seconds: valid
    // until 1000 at time 940 waits 60 seconds, while at time 1010 the -10 becomes 0 and the close
    // starts at once. The upper bound keeps the conversion to clock ticks from overflowing.
    if (validUntil <= 0) return;
    const std::int64_t left = validUntil - static_cast<std::int64_t>(std::time(nullptr));
    m_grantEnd.emplace(get_executor());
    m_grantEnd->expires_after(std::chrono::seconds(std::clamp<std::int64_t>(left, 0, 365LL * 24 * 3600)));
    // The wait does not keep the session: one that ends sooner goes at once.
    m_grantEnd->async_wait([weak = std::weak_ptr<json_text_session>(shared_from_this())](boost::beast::error_code ec) {
        const auto self = std::static_pointer_cast<Derived>(weak.lock());
        if (ec || !self) return;
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the WebSocket: its token expired", self->m_loggingName.c_str());
        self->ws().async_close(websocket::close_code::policy_error, [self](boost::beast::error_code) {});
    });
}

template <class Derived>
void websocket_session<Derived>::do_read() {
    // Each read starts with an empty buffer, so on_read sees the new piece alone. Received gets a
    // view into this buffer, so its bytes must be used or copied before the next do_read.
    m_buffer.clear();
    derived().ws().async_read_some(m_buffer, kReadPiece,
                                   boost::beast::bind_front_handler(&websocket_session::on_read, self()));
}

template <class Derived>
void websocket_session<Derived>::on_read(boost::beast::error_code ec, std::size_t /*bytes*/) {
    // A close by the peer arrives here as an error too, so this is where the connection learns
    // that reading has ended.
    if (ec) return m_connection->OnConnectionClosed();
    const auto data = m_buffer.data();
    Received(std::string_view(static_cast<const char*>(data.data()), data.size()));
}

// The text is sent without a copy: it must stay unchanged until on_write, and no second write may
// start before then.
template <class Derived>
void websocket_session<Derived>::start_write(const std::string& text) {
    derived().ws().text(true);
    derived().ws().async_write(boost::asio::buffer(text),
                               boost::beast::bind_front_handler(&websocket_session::on_write, self()));
}

// Ends the TCP connection without a close frame; pending operations then complete with an error.
template <class Derived>
void websocket_session<Derived>::close_socket() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(derived().ws()).socket().close(ignored);
}

template <class Derived>
void websocket_session<Derived>::on_broken(JsonTextFramer::Outcome outcome) {
    // The close code is only noted here, so that on_finished can send it later. Outcomes other
    // than these two leave it as it was, and zero means that no close is due.
    if (outcome == JsonTextFramer::Outcome::TooLong) m_closeWhenWritten = websocket::close_code::too_big;
    // "Try again later": the service is short of memory, not the message wrong.
    if (outcome == JsonTextFramer::Outcome::OverBudget) m_closeWhenWritten = websocket::close_code::try_again_later;
}

template <class Derived>
void websocket_session<Derived>::on_finished() {
    if (!m_closeWhenWritten) return;
    const websocket::close_reason reason(m_closeWhenWritten);
    // Cleared before the close starts, so that a second call does not start another.
    m_closeWhenWritten = 0;
    derived().ws().async_close(reason, [self = self()](boost::beast::error_code) {});
}

template <class Derived>
void websocket_session<Derived>::CloseConnection() {
    // The stream may be touched only on its own executor, so a call from another thread is moved
    // there; self keeps the session alive until it runs.
    boost::asio::dispatch(get_executor(), [self = self()] {
        auto& ws = self->derived().ws();
        // Before the handshake is complete, or once the WebSocket has closed, no close frame can
        // be sent, so the socket is closed directly.
        if (!ws.is_open()) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(ws).socket().close(ignored);
            return;
        }
        ws.async_close(websocket::close_code::normal, [self](boost::beast::error_code) {});
    });
}

}  // namespace qdrm::http::ssl
