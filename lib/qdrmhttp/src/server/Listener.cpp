#include "Listener.h"

#include <thread>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include "DetectSession.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::http::ssl {

namespace net = boost::asio;

void fail(boost::beast::error_code ec, const char* what) {
    if (ec == net::ssl::error::stream_truncated) return;
    QDRM_LOG_ERROR("Error: %s: %s", what, ec.message().c_str());
}

listener::listener(net::io_context& ioc, std::shared_ptr<net::ssl::context> context,
                   const net::ip::tcp::endpoint& endpoint, std::shared_ptr<SocketConnectionFactoryInterface> factory,
                   SessionTiming timing)
    : m_ioc(ioc),
      m_acceptor(net::make_strand(ioc)),
      m_context(std::move(context)),
      m_factory(std::move(factory)),
      m_timing(timing) {
    boost::beast::error_code ec;
    m_acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        fail(ec, "open");
        return;
    }
    m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) {
        fail(ec, "set_option");
        return;
    }
    m_acceptor.bind(endpoint, ec);
    if (ec) {
        fail(ec, "bind");
        return;
    }
    m_acceptor.listen(128, ec);
    if (ec) fail(ec, "listen");
}

std::uint16_t listener::LocalPort() const {
    boost::beast::error_code ec;
    const auto local = m_acceptor.local_endpoint(ec);
    return ec ? 0 : local.port();
}

void listener::do_accept() {
    m_acceptor.async_accept(net::make_strand(m_ioc),
                            boost::beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(boost::beast::error_code ec, net::ip::tcp::socket socket) {
    if (ec) {
        fail(ec, "accept");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
        // Answers go out in more than one write (header, body); no write may wait for the
        // peer's delayed acknowledgement of the one before.
        boost::beast::error_code ignored;
        socket.set_option(net::ip::tcp::no_delay(true), ignored);
        std::make_shared<detect_session>(std::move(socket), m_context, m_factory, m_timing)->run();
    }
    if (!lib::TaskManager::IsShuttingDown()) do_accept();
}

}  // namespace qdrm::http::ssl
