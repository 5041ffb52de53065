/*
 * Reads the first bytes of an accepted socket and picks the session that serves it: TLS goes to an
 * http_session with a context, a leading brace or bracket to a plain_socket_session, anything else
 * to an http_session without TLS. run() starts it and needs the object to be owned by a shared_ptr
 * already; on_run and on_detect follow as handlers that keep it alive. Whichever session is chosen
 * takes over the stream and the bytes already read, while the connection takes the admission
 * ticket.
 */
#include "DetectSession.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>

#include "ClientFaults.h"
#include "HttpSession.h"
#include "PlainSocketSession.h"
#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmhttp/server/SocketConnectionFactoryInterface.h"
#include "qdrmhttp/uri/Loopback.h"
#include "qdrmlib/Log.h"

namespace qdrm::http::ssl {

detect_session::detect_session(boost::asio::ip::tcp::socket&& socket, const boost::asio::ip::tcp::endpoint& remote,
                               std::shared_ptr<boost::asio::ssl::context> context,
                               std::shared_ptr<SocketConnectionFactoryInterface> factory, SessionTiming timing,
                               std::shared_ptr<AdmissionTicket> ticket)
    : m_stream(std::move(socket)),
      m_remote(remote),
      m_context(std::move(context)),
      m_factory(std::move(factory)),
      m_timing(timing),
      m_ticket(std::move(ticket)),
      m_executor(m_stream.get_executor()) {}

void detect_session::run() {
    // Made to make room before it sent enough to tell its protocol: the socket closes, as
    // nothing is under way on it however it is ended.
    m_ticket->SetEnd([weak = weak_from_this(), executor = m_executor](Ending) {
        // Posting runs the close on the stream's executor, where the detection steps run too. The
        // weak pointer avoids a cycle, since this session owns the ticket that is given the
        // callback.
        boost::asio::post(executor, [weak] {
            auto self = weak.lock();
            // After the hand-over m_stream is moved from and the socket belongs to the new
            // session, so an ending that arrives late must not touch it.
            if (!self || self->m_handedOver) return;
            self->LogClosing("it makes room for a newcomer");
            boost::system::error_code ignored;
            // Closing cancels the pending read, so on_detect runs with an error and lets go of the
            // session.
            self->m_stream.socket().close(ignored);
        });
    });
    boost::asio::dispatch(m_stream.get_executor(),
                          boost::beast::bind_front_handler(&detect_session::on_run, shared_from_this()));
}

void detect_session::on_run() {
    // One deadline spans all reads of the detection: a client sending a byte at a time does not
    // extend it.
    m_stream.expires_after(m_timing.detect);
    boost::beast::async_detect_ssl(m_stream, m_buffer,
                                   boost::beast::bind_front_handler(&detect_session::on_detect, shared_from_this()));
}

// Call it once, after the last use of m_ticket, which is moved away here.
void detect_session::HandOver(SocketConnectionInterface& connection) {
    m_handedOver = true;
    connection.HoldAdmission(std::move(m_ticket));
}

void detect_session::LogClosing(const char* why, const boost::beast::error_code& ec) const {
    FixedString<128> name;
    if (ec)
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the connection: %s (%s)", GetDebugNameForStream(name, m_remote), why,
                       ec.message().c_str());
    else
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the connection: %s", GetDebugNameForStream(name, m_remote), why);
}

void detect_session::on_detect(boost::beast::error_code ec, bool isTls) {
    // An error, the end of the stream or the time-out: the connection closes with this session.
    if (ec) return LogClosing("its first bytes did not come", ec);
    // Has to precede HandOver, which leaves m_ticket empty.
    m_ticket->Spoke();
    const boost::asio::ip::tcp::endpoint& remote = m_remote;

    if (isTls) {
        // Without a certificate there is nothing to answer TLS with.
        if (!m_context) return LogClosing("TLS, and no certificate to answer it with");
        auto connection = m_factory->CreateInstance(remote, true);
        HandOver(*connection);
        // The buffer goes along because the detection has already taken the start of the TLS
        // handshake off the socket.
        auto session = std::make_shared<http_session>(TransportStream(std::move(m_stream), m_context),
                                                      std::move(m_buffer), connection, remote, m_timing);
        // The two are linked before the session starts, so the connection knows its session when
        // the first request arrives.
        connection->Init(connection, session);
        session->run();
        return;
    }

    const auto bytes = m_buffer.data();
    if (bytes.size() > 0) {
        // One byte decides: {"id":1} starts a raw stream, while GET / begins with G and falls
        // through to plain HTTP.
        const char first = *static_cast<const char*>(bytes.data());
        if (first == '{' || first == '[') {
            // A raw stream carries no token, so only this machine may open one; other
            // machines use a WebSocket over TLS and present a token.
            if (!IsLoopbackAddress(remote.address())) {
                FixedString<128> name;
                ClientFaults::Current()->m_rawFromAfar.Occurred("[%s]", GetDebugNameForStream(name, remote));
                // Nothing was handed over, so the socket closes when the last handler releases
                // this session.
                return;
            }
            auto connection = m_factory->CreateInstance(remote, false);
            HandOver(*connection);
            auto session = std::make_shared<plain_socket_session>(std::move(m_stream), std::move(m_buffer), connection,
                                                                  remote, m_timing);
            connection->Init(connection, session);
            session->do_accept();
            return;
        }
    }
    auto connection = m_factory->CreateInstance(remote, false);
    HandOver(*connection);
    auto session = std::make_shared<http_session>(TransportStream(std::move(m_stream)), std::move(m_buffer), connection,
                                                  remote, m_timing);
    connection->Init(connection, session);
    session->run();
}

}  // namespace qdrm::http::ssl
