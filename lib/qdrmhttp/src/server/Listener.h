#pragma once
// Accepts connections on one address and hands each to protocol detection.
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "qdrmhttp/server/SocketConnection.h"

namespace boost::asio::ssl {
class context;
}

namespace qdrm::http::ssl {

// Logs a failed network step ("open", "bind", "accept", ...).
void fail(boost::beast::error_code ec, const char* what);

class listener : public std::enable_shared_from_this<listener> {
public:
    // Opens, binds and listens; a failing step is logged and the accepts that follow fail.
    listener(boost::asio::io_context& ioc, std::shared_ptr<boost::asio::ssl::context> context,
             const boost::asio::ip::tcp::endpoint& endpoint, std::shared_ptr<SocketConnectionFactoryInterface> factory,
             SessionTiming timing);

    void do_accept();
    // The bound port; 0 when binding failed.
    std::uint16_t LocalPort() const;

private:
    void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& m_ioc;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::shared_ptr<boost::asio::ssl::context> m_context;
    std::shared_ptr<SocketConnectionFactoryInterface> m_factory;
    const SessionTiming m_timing;
};

}  // namespace qdrm::http::ssl
