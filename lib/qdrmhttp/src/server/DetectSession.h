#pragma once
// The first look at an accepted connection: TLS, a raw stream of JSON texts, or plain
// HTTP, told from its first bytes; then the session of that protocol takes the stream.
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "qdrmhttp/server/SocketConnection.h"

namespace boost::asio::ssl {
class context;
}

namespace qdrm::http::ssl {

class detect_session : public std::enable_shared_from_this<detect_session> {
public:
    detect_session(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<boost::asio::ssl::context> context,
                   std::shared_ptr<SocketConnectionFactoryInterface> factory, SessionTiming timing);

    void run();

private:
    void on_run();
    void on_detect(boost::beast::error_code ec, bool isTls);

    boost::beast::tcp_stream m_stream;
    std::shared_ptr<boost::asio::ssl::context> m_context;
    std::shared_ptr<SocketConnectionFactoryInterface> m_factory;
    boost::beast::flat_buffer m_buffer;
    const SessionTiming m_timing;
};

}  // namespace qdrm::http::ssl
