#include "TransportStream.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace qdrm::http {

namespace beast = boost::beast;

class TransportStream::Layer {
public:
    virtual ~Layer() = default;
    virtual beast::tcp_stream& Tcp() = 0;
    virtual void ReadSome(MutableBuffers&& buffers, IoHandler&& handler) = 0;
    virtual void WriteSome(ConstBuffers&& buffers, IoHandler&& handler) = 0;
    virtual void AsyncTeardown(beast::role_type role, DoneHandler&& handler) = 0;
    virtual void Teardown(beast::role_type role, beast::error_code& ec) = 0;
};

class TransportStream::TcpLayer final : public Layer {
public:
    explicit TcpLayer(beast::tcp_stream&& tcp) : m_tcp(std::move(tcp)) {}

    beast::tcp_stream& Tcp() override { return m_tcp; }
    void ReadSome(MutableBuffers&& buffers, IoHandler&& handler) override {
        m_tcp.async_read_some(buffers, std::move(handler));
    }
    void WriteSome(ConstBuffers&& buffers, IoHandler&& handler) override {
        m_tcp.async_write_some(buffers, std::move(handler));
    }
    void AsyncTeardown(beast::role_type role, DoneHandler&& handler) override {
        beast::async_teardown(role, m_tcp, std::move(handler));
    }
    void Teardown(beast::role_type role, beast::error_code& ec) override { beast::teardown(role, m_tcp, ec); }

private:
    beast::tcp_stream m_tcp;
};

class TransportStream::TlsLayer final : public Layer {
public:
    TlsLayer(beast::tcp_stream&& tcp, std::shared_ptr<boost::asio::ssl::context> context)
        : m_context(std::move(context)), m_ssl(std::move(tcp), *m_context) {}

    beast::tcp_stream& Tcp() override { return m_ssl.next_layer(); }
    beast::ssl_stream<beast::tcp_stream>& Ssl() { return m_ssl; }
    void ReadSome(MutableBuffers&& buffers, IoHandler&& handler) override {
        m_ssl.async_read_some(buffers, std::move(handler));
    }
    void WriteSome(ConstBuffers&& buffers, IoHandler&& handler) override {
        m_ssl.async_write_some(buffers, std::move(handler));
    }
    void AsyncTeardown(beast::role_type role, DoneHandler&& handler) override {
        beast::async_teardown(role, m_ssl, std::move(handler));
    }
    void Teardown(beast::role_type role, beast::error_code& ec) override { beast::teardown(role, m_ssl, ec); }

private:
    // The context outlives the stream that uses it.
    std::shared_ptr<boost::asio::ssl::context> m_context;
    beast::ssl_stream<beast::tcp_stream> m_ssl;
};

TransportStream::TransportStream(beast::tcp_stream&& tcp) : m_layer(std::make_unique<TcpLayer>(std::move(tcp))) {}

TransportStream::TransportStream(beast::tcp_stream&& tcp, std::shared_ptr<boost::asio::ssl::context> context)
    : m_layer(std::make_unique<TlsLayer>(std::move(tcp), std::move(context))), m_tls(true) {}

TransportStream::TransportStream(TransportStream&& other) noexcept = default;
TransportStream::~TransportStream() = default;

ssl_st* TransportStream::NativeHandle() {
    return m_tls ? static_cast<TlsLayer&>(*m_layer).Ssl().native_handle() : nullptr;
}

void TransportStream::ServerHandshake(boost::asio::const_buffer alreadyRead, IoHandler handler) {
    // Wrapped: Beast checks a buffered handshake's handler against the wrong signature.
    static_cast<TlsLayer&>(*m_layer).Ssl().async_handshake(boost::asio::ssl::stream_base::server, alreadyRead,
                                                           beast::bind_front_handler(std::move(handler)));
}

void TransportStream::ClientHandshake(DoneHandler handler) {
    static_cast<TlsLayer&>(*m_layer).Ssl().async_handshake(boost::asio::ssl::stream_base::client, std::move(handler));
}

void TransportStream::Shutdown(DoneHandler handler) {
    static_cast<TlsLayer&>(*m_layer).Ssl().async_shutdown(std::move(handler));
}

TransportStream::executor_type TransportStream::get_executor() noexcept { return m_layer->Tcp().get_executor(); }

TransportStream::next_layer_type& TransportStream::next_layer() noexcept { return m_layer->Tcp(); }

void TransportStream::ReadSome(MutableBuffers buffers, IoHandler handler) {
    m_layer->ReadSome(std::move(buffers), std::move(handler));
}

void TransportStream::WriteSome(ConstBuffers buffers, IoHandler handler) {
    m_layer->WriteSome(std::move(buffers), std::move(handler));
}

void TransportStream::AsyncTeardown(beast::role_type role, DoneHandler handler) {
    m_layer->AsyncTeardown(role, std::move(handler));
}

void TransportStream::Teardown(beast::role_type role, beast::error_code& ec) { m_layer->Teardown(role, ec); }

void teardown(beast::role_type role, TransportStream& stream, beast::error_code& ec) { stream.Teardown(role, ec); }

}  // namespace qdrm::http
