#include "PlainHttpSession.h"

#include "HttpSessionImpl.h"
#include "WebSocketHandOver.h"

namespace qdrm::http::ssl {

template class http_session<plain_http_session>;

plain_http_session::plain_http_session(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                                       std::shared_ptr<SocketConnectionInterface> connection,
                                       const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing)
    : http_session(std::move(buffer), std::move(connection), remote, timing), m_stream(std::move(stream)) {}

void plain_http_session::do_eof() {
    boost::beast::error_code ec;
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

void plain_http_session::hand_over(Request&& request, std::shared_ptr<SocketConnectionInterface> connection) {
    make_websocket_session(std::move(m_stream), std::move(request), std::move(connection), m_timing);
}

}  // namespace qdrm::http::ssl
