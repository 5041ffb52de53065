#pragma once
// The first look at an accepted connection: TLS, a raw stream of JSON texts, or plain
// HTTP, told from its first bytes; then the session of that protocol takes the stream.
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "qdrmhttp/server/ConnectionAdmission.h"
#include "qdrmhttp/server/SocketConnection.h"

namespace boost::asio::ssl {
class context;
}

namespace qdrm::http::ssl {

class detect_session : public std::enable_shared_from_this<detect_session> {
public:
    // `ticket` counts the connection while it is open.
    detect_session(boost::asio::ip::tcp::socket&& socket, const boost::asio::ip::tcp::endpoint& remote,
                   std::shared_ptr<boost::asio::ssl::context> context,
                   std::shared_ptr<SocketConnectionFactoryInterface> factory, SessionTiming timing,
                   std::shared_ptr<AdmissionTicket> ticket);

    void run();

private:
    void on_run();
    void on_detect(boost::beast::error_code ec, bool isTls);
    // Says in the log why the connection closes before a session of its protocol took it.
    void LogClosing(const char* why, const boost::beast::error_code& ec = {}) const;
    // Gives the ticket to the connection that the session of the protocol serves.
    void HandOver(SocketConnectionInterface& connection);

    boost::beast::tcp_stream m_stream;
    // The peer, as the listener saw it.
    const boost::asio::ip::tcp::endpoint m_remote;
    std::shared_ptr<boost::asio::ssl::context> m_context;
    std::shared_ptr<SocketConnectionFactoryInterface> m_factory;
    boost::beast::flat_buffer m_buffer;
    const SessionTiming m_timing;
    std::shared_ptr<AdmissionTicket> m_ticket;
    // The stream's strand, which stays when the stream goes to a session.
    const boost::asio::any_io_executor m_executor;
    bool m_handedOver = false;
};

}  // namespace qdrm::http::ssl
