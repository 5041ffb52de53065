#pragma once
// The byte stream under an HTTP or WebSocket session, server or client: TCP, or TLS over
// TCP, chosen at run time. Beast's HTTP and WebSocket operations are compiled once for
// this one type instead of once per transport, and every read and write reaches TCP or
// TLS through one type-erased handler, so the TLS layer's operations are compiled once
// (TransportStream.cpp) instead of once for each operation and handler above it: they were
// most of the code of a session. The erasure costs an allocation per read or write.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/container/small_vector.hpp>

namespace boost::asio::ssl {
class context;
}

struct ssl_st;

namespace qdrm::http {

// TCP or TLS, behind TransportStream.
class TransportLayer;

class TransportStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using next_layer_type = boost::beast::tcp_stream;
    // A handler with its executor: Asio cannot post to the executor of an erased handler.
    template <class Signature>
    using Erased = boost::asio::executor_binder<boost::asio::any_completion_handler<Signature>, executor_type>;
    using IoHandler = Erased<void(boost::beast::error_code, std::size_t)>;
    using DoneHandler = Erased<void(boost::beast::error_code)>;
    // A read fills one buffer; a write takes an answer's status line, each header field
    // and the body, which fit inline: the sequence is copied at each layer below.
    using MutableBuffers = boost::container::small_vector<boost::asio::mutable_buffer, 4>;
    using ConstBuffers = boost::container::small_vector<boost::asio::const_buffer, 20>;

    // Plain TCP.
    explicit TransportStream(boost::beast::tcp_stream&& tcp);
    // TLS over `tcp`; the stream keeps `context` alive.
    TransportStream(boost::beast::tcp_stream&& tcp, std::shared_ptr<boost::asio::ssl::context> context);
    TransportStream(TransportStream&& other) noexcept;
    TransportStream& operator=(TransportStream&&) = delete;
    ~TransportStream();

    bool IsTls() const noexcept { return m_tls; }
    // The TLS connection, for its settings before the handshake; null over plain TCP.
    ssl_st* NativeHandle();

    // The TLS handshake; a server's takes the bytes already read and tells how many it used.
    template <class Handler>
    void AsyncServerHandshake(boost::asio::const_buffer alreadyRead, Handler&& handler) {
        ServerHandshake(alreadyRead, Erase<void(boost::beast::error_code, std::size_t)>(std::forward<Handler>(handler)));
    }
    template <class Handler>
    void AsyncClientHandshake(Handler&& handler) {
        ClientHandshake(Erase<void(boost::beast::error_code)>(std::forward<Handler>(handler)));
    }
    // The TLS close_notify exchange.
    template <class Handler>
    void AsyncShutdown(Handler&& handler) {
        Shutdown(Erase<void(boost::beast::error_code)>(std::forward<Handler>(handler)));
    }
    // Sends the TLS close_notify and waits for no answer: what the peer still sends is
    // then only TCP's to read.
    template <class Handler>
    void AsyncSendCloseNotify(Handler&& handler) {
        SendCloseNotify(Erase<void(boost::beast::error_code)>(std::forward<Handler>(handler)));
    }

    // What Beast asks of a stream.
    executor_type get_executor() noexcept;
    // TCP, under TLS or not: the layer with the deadlines (beast::get_lowest_layer).
    next_layer_type& next_layer() noexcept;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                ReadSome(MutableBuffers(boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b)),
                         Erase<void(boost::beast::error_code, std::size_t)>(std::move(handler)));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                WriteSome(ConstBuffers(boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b)),
                          Erase<void(boost::beast::error_code, std::size_t)>(std::move(handler)));
            },
            token, buffers);
    }

    // Bytes a session above read past its part (an HTTP reader, past an upgrade request):
    // the next reads return them before any more of the connection's.
    void Unread(boost::asio::const_buffer bytes);

    // The end of a WebSocket connection (see async_teardown below).
    void AsyncTeardown(boost::beast::role_type role, DoneHandler handler);
    void Teardown(boost::beast::role_type role, boost::beast::error_code& ec);

    template <class Signature, class Handler>
    Erased<Signature> Erase(Handler&& handler) {
        executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
        return Erased<Signature>(boost::asio::executor_arg, std::move(executor),
                                 boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
    }

private:

    void ServerHandshake(boost::asio::const_buffer alreadyRead, IoHandler handler);
    void ClientHandshake(DoneHandler handler);
    void Shutdown(DoneHandler handler);
    void SendCloseNotify(DoneHandler handler);
    void ReadSome(MutableBuffers buffers, IoHandler handler);
    void WriteSome(ConstBuffers buffers, IoHandler handler);

    std::unique_ptr<TransportLayer> m_layer;
    bool m_tls = false;
    // What Unread gave back and no read took yet: at most a reader's buffer.
    std::string m_unread;
};

// Beast's WebSocket stream finds these by argument-dependent lookup.
void teardown(boost::beast::role_type role, TransportStream& stream, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TransportStream& stream, Handler&& handler) {
    stream.AsyncTeardown(role, stream.Erase<void(boost::beast::error_code)>(std::forward<Handler>(handler)));
}

}  // namespace qdrm::http
