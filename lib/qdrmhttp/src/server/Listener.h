#pragma once
// Accepts connections on the service's port and hands each to protocol detection. Every
// listener of a server works on the server's one listening strand, so a listener that
// replaces another (after a certificate change) binds only once the old one has closed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "qdrmhttp/server/ConnectionAdmission.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/AcceptPause.h"

namespace boost::asio::ssl {
class context;
}

namespace qdrm::http::ssl {

class listener : public std::enable_shared_from_this<listener> {
public:
    // `endpoints` in order of preference: the next is tried when the system lacks the
    // address family of one (IPv6 switched off). `admission` decides which connections
    // are kept.
    listener(boost::asio::io_context& ioc, boost::asio::any_io_executor strand,
             std::shared_ptr<boost::asio::ssl::context> context, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
             std::shared_ptr<SocketConnectionFactoryInterface> factory, SessionTiming timing,
             std::shared_ptr<ConnectionAdmission> admission);

    // Binds and accepts; while the port is taken, tries again with growing pauses and
    // logs the failure once. On the listening strand (or before the I/O threads run).
    void Start();
    // Stops accepting and releases the port; same rule.
    void Close();
    // The bound port; 0 while not bound.
    std::uint16_t LocalPort() const;

private:
    // Opens, binds and listens on the first endpoint that works; false while none does.
    bool Setup();
    void Retry();
    void do_accept();
    void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
    // Starts detection on an accepted connection, or closes it when it may not stay.
    void Admit(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& m_ioc;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retry;
    // Ends a pause in accepting after accepts failed.
    boost::asio::steady_timer m_acceptAgain;
    std::shared_ptr<boost::asio::ssl::context> m_context;
    const std::vector<boost::asio::ip::tcp::endpoint> m_endpoints;
    std::shared_ptr<SocketConnectionFactoryInterface> m_factory;
    const SessionTiming m_timing;
    const std::shared_ptr<ConnectionAdmission> m_admission;
    lib::AcceptPause m_accepting;
    std::chrono::milliseconds m_pause{100};
    bool m_failureLogged = false;
    bool m_closed = false;
};

}  // namespace qdrm::http::ssl
