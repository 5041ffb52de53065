#include "PlainSocketSession.h"

#include <memory>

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
// Bytes are read when they are there, into one buffer of the network thread, and go
// straight into the pending text: a session waiting for its peer holds no read buffer
// (thousands of idle connections held 16 KiB each). A large text takes few reads.
constexpr std::size_t kReadChunk = 64 * 1024;

// Made on a thread's first read: every thread of the program would carry it otherwise.
char* ReadChunk() {
    thread_local const std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    return chunk.get();
}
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
    // Writes have a deadline of their own (json_text_session). Reads take what is there
    // and never wait.
    m_stream.expires_never();
    socket.non_blocking(true, ignored);
    m_firstText.expires_after(m_timing.socketFirstText);
    m_firstText.async_wait([self = self()](boost::beast::error_code ec) {
        if (ec) return;
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the connection: no complete JSON text in time",
                       self->m_loggingName.c_str());
        self->close_socket();
    });

    // A raw stream has no handshake: texts may go once the socket is set up.
    Opened();
    const auto data = m_buffer.data();
    const std::string bytes(static_cast<const char*>(data.data()), data.size());
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    if (bytes.empty()) return do_read();
    Received(bytes);
}

void plain_socket_session::do_read() {
    if (ReadEnded()) return;
    // No deadline bounds the wait for the next request once the first came (the
    // connection's inactivity rule does).
    m_stream.socket().async_wait(tcp::socket::wait_read,
                                 boost::beast::bind_front_handler(&plain_socket_session::on_readable, self()));
}

void plain_socket_session::on_readable(boost::beast::error_code ec) {
    char* const chunk = ReadChunk();
    std::size_t bytes = 0;
    if (!ec) bytes = m_stream.socket().read_some(net::buffer(chunk, kReadChunk), ec);
    // Readable, and yet nothing there.
    if (ec == net::error::would_block || ec == net::error::try_again) return do_read();
    if (ec == net::error::eof) return EndWhenWritten();
    if (ec) {
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the connection: %s", m_loggingName.c_str(), ec.message().c_str());
        m_firstText.cancel();
        return m_connection->OnConnectionClosed();
    }
    Received(std::string_view(chunk, bytes));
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
    // The service ends the session: its work stops as for a client that left.
    PeerGone();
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
