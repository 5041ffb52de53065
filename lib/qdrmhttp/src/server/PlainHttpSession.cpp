#include "PlainHttpSession.h"

#include "HttpSessionImpl.h"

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

}  // namespace qdrm::http::ssl
