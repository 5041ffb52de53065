/*
 * Carries an HTTP session over TLS: the handshake comes first, then the base session's reading,
 * and the stream ends either in a TLS shutdown or in a WebSocket session.
 */
#include "SslHttpSession.h"

#include "HttpSessionImpl.h"
#include "WebSocketHandOver.h"

namespace qdrm::http::ssl {

template class http_session<ssl_http_session>;

// The stream is built from *m_context, which works because m_context is declared, and so
// initialised, before m_stream.
ssl_http_session::ssl_http_session(boost::beast::tcp_stream&& stream, std::shared_ptr<boost::asio::ssl::context> context,
                                   boost::beast::flat_buffer&& buffer,
                                   std::shared_ptr<SocketConnectionInterface> connection,
                                   const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing)
    : http_session(std::move(buffer), std::move(connection), remote, timing),
      m_context(std::move(context)),
      m_stream(std::move(stream), *m_context) {}

void ssl_http_session::run() {
    boost::beast::get_lowest_layer(m_stream).expires_after(m_timing.request);
    m_stream.async_handshake(
        boost::asio::ssl::stream_base::server, m_buffer.data(),
        boost::beast::bind_front_handler(&ssl_http_session::on_handshake, shared_from_this()));
}

void ssl_http_session::on_handshake(boost::beast::error_code ec, std::size_t bytesUsed) {
    if (ec) return;
    SocketConnection::m_globalTotalRead.fetch_add(bytesUsed, std::memory_order_relaxed);
    // The handshake has used up these bytes; left in m_buffer, they would be parsed as the start
    // of an HTTP request.
    m_buffer.consume(bytesUsed);
    do_read();
}

void ssl_http_session::do_eof() {
    boost::beast::get_lowest_layer(m_stream).expires_after(m_timing.request);
    m_stream.async_shutdown(boost::beast::bind_front_handler(&ssl_http_session::on_shutdown, shared_from_this()));
}

void ssl_http_session::hand_over(Request&& request, std::shared_ptr<SocketConnectionInterface> connection) {
    // m_stream is moved from here, so this session must not read or write afterwards.
    make_websocket_session(std::move(m_stream), m_context, std::move(request), std::move(connection), m_timing);
}

}  // namespace qdrm::http::ssl
