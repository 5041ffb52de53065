#include "PlainHttpSession.h"

#include "HttpSessionImpl.h"
#include "WebSocketHandOver.h"

namespace qdrm::http::ssl {

template class http_session<plain_http_session>;

plain_http_session::plain_http_session(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                                       std::shared_ptr<SocketConnectionInterface> connection,
                                       const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing)
    : http_session(std::move(buffer), std::move(connection), remote, timing), m_stream(std::move(stream)) {}

namespace {

// How long, and how much, of what a client still sends after the end is read and dropped.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
constexpr std::size_t kLingerChunk = 16 * 1024;

}  // namespace

void plain_http_session::do_eof() {
    boost::beast::error_code ec;
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    // A socket closed with bytes unread resets the connection, and a reset can destroy
    // the answer before the client read it: a refused body is read away for a moment.
    m_stream.expires_after(kLinger);
    m_buffer.clear();
    Linger(0);
}

void plain_http_session::Linger(std::size_t dropped) {
    if (dropped > kMaxLingerBytes) return;
    m_stream.async_read_some(m_buffer.prepare(kLingerChunk),
                             [self = shared_from_this(), dropped](boost::beast::error_code ec, std::size_t bytes) {
                                 if (ec) return;
                                 self->Linger(dropped + bytes);
                             });
}

void plain_http_session::hand_over(Request&& request, std::shared_ptr<SocketConnectionInterface> connection) {
    make_websocket_session(std::move(m_stream), std::move(request), std::move(connection), m_timing);
}

}  // namespace qdrm::http::ssl
