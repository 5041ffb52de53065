#include "PlainSocketSession.h"

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmlib/Log.h"

namespace qdrm::http {

std::atomic<std::uint32_t> g_idSocketSessions{0};

}  // namespace qdrm::http

namespace qdrm::http::ssl {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// A read makes room for at least this many bytes: a large text takes few reads.
constexpr std::size_t kReadChunk = 16 * 1024;
}  // namespace

plain_socket_session::plain_socket_session(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                                           std::shared_ptr<SocketConnectionInterface> connection,
                                           const tcp::endpoint& remote, SessionTiming timing)
    : json_text_session(std::move(connection), remote, ++g_idSocketSessions, false, stream.get_executor(), timing),
      m_stream(std::move(stream)),
      m_buffer(std::move(buffer)),
      m_firstText(m_stream.get_executor()) {}

plain_socket_session::~plain_socket_session() {
    SocketConnection::RemoveConnection(m_connection.get());
    m_connection->OnConnectionClosed();
    boost::system::error_code ignored;
    if (ReadEnded() && m_stream.socket().is_open()) {
        // An orderly end: the replies still in the socket's buffer go out before the FIN.
        m_stream.socket().set_option(net::socket_base::linger(false, 0), ignored);
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

void plain_socket_session::do_accept() {
    boost::system::error_code ignored;
    tcp::socket& socket = m_stream.socket();
    // The system's socket buffers stay: a window of one kilobyte made a large request
    // crawl in at a delayed acknowledgement per kilobyte.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(net::socket_base::keep_alive(false), ignored);
    // Closing resets the connection, unless the session ended in order.
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    // Writes have a deadline of their own (json_text_session).
    m_stream.expires_never();
    m_firstText.expires_after(m_timing.socketFirstText);
    m_firstText.async_wait([self = self()](boost::beast::error_code ec) {
        if (ec) return;
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the connection: no complete JSON text in time",
                       self->m_loggingName.c_str());
        self->close_socket();
    });

    const std::size_t buffered = m_buffer.size();
    if (buffered == 0) return do_read();
    const auto data = m_buffer.data();
    const std::string bytes(static_cast<const char*>(data.data()), data.size());
    m_buffer.consume(buffered);
    Received(bytes);
}

void plain_socket_session::do_read() {
    if (ReadEnded()) return;
    const std::size_t spare = m_buffer.capacity() - m_buffer.size();
    const std::size_t room = std::min(std::max(kReadChunk, spare), m_buffer.max_size() - m_buffer.size());
    // On the socket itself: no deadline bounds the wait for the next request once the
    // first came (the connection's inactivity rule does).
    m_stream.socket().async_read_some(m_buffer.prepare(room),
                                      boost::beast::bind_front_handler(&plain_socket_session::on_read, self()));
}

void plain_socket_session::on_read(boost::beast::error_code ec, std::size_t bytes) {
    if (ec == net::error::eof) return EndWhenWritten();
    if (ec) {
        m_firstText.cancel();
        return m_connection->OnConnectionClosed();
    }
    m_buffer.commit(bytes);
    const auto data = m_buffer.data();
    const std::string_view received(static_cast<const char*>(data.data()), data.size());
    m_buffer.consume(data.size());
    Received(received);
}

void plain_socket_session::start_write(const std::string& text) {
    net::async_write(m_stream, net::buffer(text),
                     boost::beast::bind_front_handler(&plain_socket_session::on_write, self()));
}

void plain_socket_session::close_socket() {
    m_firstText.cancel();
    boost::system::error_code ignored;
    m_stream.socket().close(ignored);
}

void plain_socket_session::SetTimeoutEnabled(bool enabled) {
    net::dispatch(m_stream.get_executor(), [self = self(), enabled] {
        self->m_timeoutEnabled = enabled;
        boost::system::error_code ignored;
        self->m_stream.socket().set_option(net::socket_base::keep_alive(!enabled), ignored);
    });
}

void plain_socket_session::CloseConnection() {
    net::dispatch(m_stream.get_executor(), [self = self()] {
        boost::system::error_code ignored;
        if (self->ReadEnded() && self->m_stream.socket().is_open()) {
            self->m_stream.socket().set_option(net::socket_base::linger(false, 0), ignored);
            self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        self->close_socket();
    });
}

}  // namespace qdrm::http::ssl
