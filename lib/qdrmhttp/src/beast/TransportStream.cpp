/*
 * Gives plain TCP and TLS connections one stream type, so that code above it need not be a
 * template over the two. The constructor picks the layer, and reads, writes and teardowns reach it
 * through virtual calls. Bytes handed back with Unread are served before anything more is read
 * from the layer. The handshake and shutdown calls require a stream built with a TLS context.
 */
#include "TransportStream.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace qdrm::http {

namespace beast = boost::beast;

using IoHandler = TransportStream::IoHandler;
using DoneHandler = TransportStream::DoneHandler;
using MutableBuffers = TransportStream::MutableBuffers;
using ConstBuffers = TransportStream::ConstBuffers;

// Hides the stream's type behind virtual calls; handlers and buffers therefore come as fixed
// types, not template parameters.
class TransportLayer {
public:
    virtual ~TransportLayer() = default;
    virtual beast::tcp_stream& Tcp() = 0;
    virtual void ReadSome(MutableBuffers&& buffers, IoHandler&& handler) = 0;
    virtual void WriteSome(ConstBuffers&& buffers, IoHandler&& handler) = 0;
    virtual void AsyncTeardown(beast::role_type role, DoneHandler&& handler) = 0;
    virtual void Teardown(beast::role_type role, beast::error_code& ec) = 0;
};

namespace {

// TCP, or TLS over TCP.
template <class Stream>
class StreamLayer final : public TransportLayer {
public:
    explicit StreamLayer(beast::tcp_stream&& tcp) : m_stream(std::move(tcp)) {}
    StreamLayer(beast::tcp_stream&& tcp, std::shared_ptr<boost::asio::ssl::context> context)
        : m_context(std::move(context)), m_stream(std::move(tcp), *m_context) {}

    Stream& Get() { return m_stream; }
    // For plain TCP the lowest layer is the stream itself, for TLS the socket stream beneath it.
    beast::tcp_stream& Tcp() override { return beast::get_lowest_layer(m_stream); }
    void ReadSome(MutableBuffers&& buffers, IoHandler&& handler) override {
        m_stream.async_read_some(buffers, std::move(handler));
    }
    void WriteSome(ConstBuffers&& buffers, IoHandler&& handler) override {
        m_stream.async_write_some(buffers, std::move(handler));
    }
    void AsyncTeardown(beast::role_type role, DoneHandler&& handler) override {
        beast::async_teardown(role, m_stream, std::move(handler));
    }
    void Teardown(beast::role_type role, beast::error_code& ec) override { beast::teardown(role, m_stream, ec); }

private:
    // TLS only; it outlives the stream that uses it.
    std::shared_ptr<boost::asio::ssl::context> m_context;
    // Must stay declared after the context: it is built from the member, as the parameter is
    // already moved from by then, and is destroyed first.
    Stream m_stream;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The cast is unchecked, so the layer must have been built with a context; m_tls records that.
TlsStream& Tls(TransportLayer& layer) { return static_cast<StreamLayer<TlsStream>&>(layer).Get(); }

}  // namespace

TransportStream::TransportStream(beast::tcp_stream&& tcp)
    : m_layer(std::make_unique<StreamLayer<beast::tcp_stream>>(std::move(tcp))) {}

TransportStream::TransportStream(beast::tcp_stream&& tcp, std::shared_ptr<boost::asio::ssl::context> context)
    : m_layer(std::make_unique<StreamLayer<TlsStream>>(std::move(tcp), std::move(context))), m_tls(true) {}

// The moved-from stream has no layer left and may only be destroyed.
TransportStream::TransportStream(TransportStream&& other) noexcept = default;
TransportStream::~TransportStream() = default;

ssl_st* TransportStream::NativeHandle() {
    return m_tls ? Tls(*m_layer).native_handle() : nullptr;
}

// The bytes already taken from the connection are fed to the TLS engine before it reads more.
// Their memory is not copied here and must stay valid until the handler runs.
void TransportStream::ServerHandshake(boost::asio::const_buffer alreadyRead, IoHandler handler) {
    // Wrapped: Beast checks a buffered handshake's handler against the wrong signature.
    Tls(*m_layer).async_handshake(boost::asio::ssl::stream_base::server, alreadyRead,
                                                           beast::bind_front_handler(std::move(handler)));
}

void TransportStream::ClientHandshake(DoneHandler handler) {
    Tls(*m_layer).async_handshake(boost::asio::ssl::stream_base::client, std::move(handler));
}

// Sends close_notify and also waits for the peer's, unlike SendCloseNotify.
void TransportStream::Shutdown(DoneHandler handler) {
    Tls(*m_layer).async_shutdown(std::move(handler));
}

void TransportStream::SendCloseNotify(DoneHandler handler) {
    // With the peer's close_notify taken as come, the shutdown only sends ours: waiting for
    // it would read, and application data in its place fails the shutdown.
    SSL* ssl = Tls(*m_layer).native_handle();
    // Adding to the current flags keeps the record of a close_notify already sent.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    Tls(*m_layer).async_shutdown(std::move(handler));
}

TransportStream::executor_type TransportStream::get_executor() noexcept { return m_layer->Tcp().get_executor(); }

TransportStream::next_layer_type& TransportStream::next_layer() noexcept { return m_layer->Tcp(); }

// Copies the bytes in front of those still waiting: after Unread of "cd" and then of "ab", the
// next read yields "abcd".
void TransportStream::Unread(boost::asio::const_buffer bytes) {
    m_unread.insert(0, static_cast<const char*>(bytes.data()), bytes.size());
}

// While unread bytes remain, a read takes only from them and leaves the connection alone. With 10
// waiting and room for 4, it completes with 4 and keeps 6 for the next read. On a TLS stream these
// bytes bypass decryption, so they must be plain data.
void TransportStream::ReadSome(MutableBuffers buffers, IoHandler handler) {
    if (m_unread.empty()) return m_layer->ReadSome(std::move(buffers), std::move(handler));
    const std::size_t taken = boost::asio::buffer_copy(buffers, boost::asio::buffer(m_unread));
    m_unread.erase(0, taken);
    // Erasing keeps the capacity; the swap with a new string releases the memory.
    if (m_unread.empty()) std::string().swap(m_unread);
    // Done as a read of the connection is: never within the call that starts it.
    boost::asio::post(beast::bind_front_handler(std::move(handler), beast::error_code{}, taken));
}

// May complete with fewer bytes than given; the caller has to send the rest.
void TransportStream::WriteSome(ConstBuffers buffers, IoHandler handler) {
    m_layer->WriteSome(std::move(buffers), std::move(handler));
}

void TransportStream::AsyncTeardown(beast::role_type role, DoneHandler handler) {
    m_layer->AsyncTeardown(role, std::move(handler));
}

void TransportStream::Teardown(beast::role_type role, beast::error_code& ec) { m_layer->Teardown(role, ec); }

// Beast's WebSocket code finds this by argument-dependent lookup, so it must stay in the namespace
// of TransportStream.
void teardown(beast::role_type role, TransportStream& stream, beast::error_code& ec) { stream.Teardown(role, ec); }

}  // namespace qdrm::http
