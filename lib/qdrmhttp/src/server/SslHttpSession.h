#pragma once
// HTTP over TLS: the handshake (which takes the bytes protocol detection already read),
// then the same session as plain HTTP.
#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "HttpSession.h"

namespace qdrm::http::ssl {

class ssl_http_session : public http_session<ssl_http_session>, public std::enable_shared_from_this<ssl_http_session> {
public:
    ssl_http_session(boost::beast::tcp_stream&& stream, std::shared_ptr<boost::asio::ssl::context> context,
                     boost::beast::flat_buffer&& buffer, std::shared_ptr<SocketConnectionInterface> connection,
                     const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing);

    const char* GetConnectionType() const override { return "https"; }

    // Starts the TLS handshake.
    void run();
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream() { return m_stream; }
    // Starts the TLS shutdown.
    void do_eof();
    void hand_over(Request&& request, std::shared_ptr<SocketConnectionInterface> connection);

private:
    void on_handshake(boost::beast::error_code ec, std::size_t bytesUsed);
    void on_shutdown(boost::beast::error_code) {}

    // The context outlives the stream that uses it.
    std::shared_ptr<boost::asio::ssl::context> m_context;
    boost::beast::ssl_stream<boost::beast::tcp_stream> m_stream;
};

}  // namespace qdrm::http::ssl
