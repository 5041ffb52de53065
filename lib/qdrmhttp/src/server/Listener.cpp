#include "Listener.h"

#include <cstdio>
#include <string>

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include "ConnectionStrand.h"
#include "DetectSession.h"
#include "qdrmlib/Log.h"

namespace qdrm::http::ssl {

namespace net = boost::asio;

namespace {

constexpr auto kLongestPause = std::chrono::seconds(5);

// The peer went before its connection was accepted: the next one may be accepted at once.
bool PeerGone(const boost::beast::error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
           ec == boost::system::errc::protocol_error;
}

// The system has no such address family, or no such address: the next endpoint may do.
bool AddressUnavailable(const boost::beast::error_code& ec) {
    return ec == net::error::address_family_not_supported || ec == boost::system::errc::address_not_available;
}

}  // namespace

listener::listener(net::io_context& ioc, net::any_io_executor strand, std::shared_ptr<net::ssl::context> context,
                   std::vector<net::ip::tcp::endpoint> endpoints, std::shared_ptr<SocketConnectionFactoryInterface> factory,
                   SessionTiming timing, std::shared_ptr<ConnectionAdmission> admission)
    : m_ioc(ioc),
      m_acceptor(strand),
      m_retry(strand),
      m_acceptAgain(strand),
      m_context(std::move(context)),
      m_endpoints(std::move(endpoints)),
      m_factory(std::move(factory)),
      m_timing(timing),
      m_admission(std::move(admission)),
      m_accepting("Listener", std::chrono::milliseconds(10), std::chrono::seconds(1),
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing.quietEpisode)) {}

bool listener::Setup() {
    boost::beast::error_code ec;
    const char* step = "open";
    net::ip::tcp::endpoint failed;
    for (std::size_t i = 0; i < m_endpoints.size(); ++i) {
        const net::ip::tcp::endpoint& endpoint = m_endpoints[i];
        failed = endpoint;
        boost::beast::error_code ignored;
        if (m_acceptor.is_open()) m_acceptor.close(ignored);
        step = "open";
        m_acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            step = "set_option";
            m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            step = "bind";
            m_acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            step = "listen";
            m_acceptor.listen(128, ec);
        }
        if (!ec) return true;
        if (!AddressUnavailable(ec) || i + 1 == m_endpoints.size()) break;
        QDRM_LOG_WARN("Cannot listen on %s (%s); trying %s", endpoint.address().to_string().c_str(), ec.message().c_str(),
                      m_endpoints[i + 1].address().to_string().c_str());
    }
    boost::beast::error_code ignored;
    m_acceptor.close(ignored);
    if (!m_failureLogged) {
        // Said on the console too: a service that cannot listen answers nothing, whatever
        // its log says.
        const std::string address = failed.address().to_string();
        QDRM_LOG_ERROR("Error: %s: %s (%s port %u)", step, ec.message().c_str(), address.c_str(),
                       static_cast<unsigned>(failed.port()));
        std::fprintf(stderr, "Error: %s: %s (%s port %u); trying again\n", step, ec.message().c_str(), address.c_str(),
                     static_cast<unsigned>(failed.port()));
        m_failureLogged = true;
    }
    return false;
}

void listener::Start() {
    if (m_closed) return;
    if (!Setup()) return Retry();
    if (m_failureLogged) QDRM_LOG_INFO("Listening on port %u", static_cast<unsigned>(LocalPort()));
    do_accept();
}

void listener::Retry() {
    m_retry.expires_after(m_pause);
    m_pause = std::min<std::chrono::milliseconds>(m_pause * 2, kLongestPause);
    m_retry.async_wait([self = shared_from_this()](boost::beast::error_code ec) {
        if (!ec) self->Start();
    });
}

void listener::Close() {
    m_closed = true;
    m_retry.cancel();
    m_acceptAgain.cancel();
    boost::beast::error_code ignored;
    m_acceptor.close(ignored);
}

std::uint16_t listener::LocalPort() const {
    boost::beast::error_code ec;
    const auto local = m_acceptor.local_endpoint(ec);
    return ec ? 0 : local.port();
}

void listener::do_accept() {
    m_acceptor.async_accept(MakeConnectionStrand(m_ioc),
                            boost::beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(boost::beast::error_code ec, net::ip::tcp::socket socket) {
    if (m_closed) return;
    if (ec && !PeerGone(ec)) {
        // Out of descriptors or memory: accepting again at once would fail again at once.
        // The strand's timer takes the pause; no network thread sleeps through it.
        m_acceptAgain.expires_after(m_accepting.Failed(ec.message()));
        m_acceptAgain.async_wait([self = shared_from_this()](boost::beast::error_code waited) {
            if (!waited && !self->m_closed) self->do_accept();
        });
        return;
    }
    if (!ec) {
        m_accepting.Ended();
        Admit(std::move(socket));
    }
    // Until its server closes it: the job pool's state is no business of the listener (a
    // server may outlive a pool, or start after one ended).
    do_accept();
}

void listener::Admit(net::ip::tcp::socket socket) {
    boost::beast::error_code ec;
    const net::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {
        QDRM_LOG_DEBUG("lib.socket", "Closing a connection just accepted: %s", ec.message().c_str());
        return;
    }
    auto ticket = m_admission->Admit(remote.address(), socket.native_handle());
    // Past the cap the connection closes at once: held in the backlog, it would keep
    // this computer's clients behind it waiting.
    if (!ticket) return;
    // Answers go out in more than one write (header, body); no write may wait for the
    // peer's delayed acknowledgement of the one before.
    socket.set_option(net::ip::tcp::no_delay(true), ec);
    std::make_shared<detect_session>(std::move(socket), remote, m_context, m_factory, m_timing, std::move(ticket))->run();
}

}  // namespace qdrm::http::ssl
