/*
 * Serves one fixed body over HTTP, raw TCP or WebSocket so that a client can time the bare
 * protocol. The server runs one io_context on several threads and hands every accepted socket to a
 * session of its transport. A session alternates one read and one write, and the handler of the
 * pending operation holds the shared_ptr that keeps it alive. On an error it starts nothing more,
 * so the last reference goes and the socket closes. Sessions only refer to the server's body, so
 * they must not outlive the server.
 */
#pragma once
// The minimal servers that bench-apiport measures the service against: for one protocol,
// a Beast server on 127.0.0.1 with 8 threads that answers every request with the same
// body. Used inside bench-apiport's process and by the program apiport-minimal.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qdrm::bench {

enum class Transport { Http, Raw, WebSocket };

// The name apiport-minimal takes a transport by, and back (false for no transport's).
inline const char* TransportName(Transport transport) {
    return transport == Transport::Http ? "http" : transport == Transport::Raw ? "raw" : "websocket";
}
inline bool TransportNamed(std::string_view name, Transport& transport) {
    // A new transport must be added to this list and to TransportName, which calls whatever it
    // does not match "websocket". With no match, `transport` is left as it was.
    for (const Transport each : {Transport::Http, Transport::Raw, Transport::WebSocket})
        if (name == TransportName(each)) {
            transport = each;
            return true;
        }
    return false;
}

namespace minimal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr int kThreads = 8;

// The minimal server: read a request, answer it with the fixed body, read the next.
class MinimalSession : public std::enable_shared_from_this<MinimalSession> {
public:
    MinimalSession(tcp::socket&& socket, const std::string& body) : m_stream(std::move(socket)), m_body(body) {}
    void Read() {
        m_request = {};
        // Set once per round, so the 30 s cover waiting for the request and writing its answer; a
        // connection idle for longer ends with an error in OnRead.
        m_stream.expires_after(30s);
        http::async_read(m_stream, m_buffer, m_request, beast::bind_front_handler(&MinimalSession::OnRead, shared_from_this()));
    }

private:
    void OnRead(beast::error_code ec, std::size_t) {
        if (ec) return;
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, m_request.version());
        response->set(http::field::server, "minimal");
        response->set(http::field::content_type, "application/json");
        response->keep_alive(m_request.keep_alive());
        response->body() = m_body;
        // Derives Content-Length from the body, so it has to come after the body is set.
        response->prepare_payload();
        // async_write only refers to the message, so the handler holds `response` until the write
        // is done.
        http::async_write(m_stream, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
            if (!error) self->Read();
        });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    const std::string& m_body;
};

// The minimal raw JSON server: every request of `requestSize` bytes is answered with the body.
class MinimalRawSession : public std::enable_shared_from_this<MinimalRawSession> {
public:
    MinimalRawSession(tcp::socket&& socket, const std::string& body, std::size_t requestSize)
        : m_socket(std::move(socket)), m_body(body), m_requestSize(requestSize) {
        m_socket.set_option(tcp::no_delay(true));
    }
    void Read() {
        m_socket.async_read_some(net::buffer(m_chunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return;
            self->m_received += n;
            // Only bytes are counted, their content is not looked at. With a request size of 60, a
            // read of 40 leads to another read; 20 more make 60, the count drops to 0 and the body
            // goes out.
            if (self->m_received < self->m_requestSize) return self->Read();
            self->m_received -= self->m_requestSize;
            net::async_write(self->m_socket, net::buffer(self->m_body), [self](beast::error_code error, std::size_t) {
                if (!error) self->Read();
            });
        });
    }

private:
    tcp::socket m_socket;
    const std::string& m_body;
    const std::size_t m_requestSize;
    std::size_t m_received = 0;
    char m_chunk[4096];
};

// The minimal WebSocket server: every message is answered with the body.
class MinimalWebSocketSession : public std::enable_shared_from_this<MinimalWebSocketSession> {
public:
    MinimalWebSocketSession(tcp::socket&& socket, const std::string& body) : m_ws(std::move(socket)), m_body(body) {}
    void Accept() {
        // The decorator edits the handshake response, so it must be set before async_accept.
        m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::sec_websocket_protocol, "jsonrpc");
        }));
        m_ws.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->Read();
        });
    }

private:
    void Read() {
        // async_read appends to the buffer, so without this the messages would pile up.
        m_buffer.clear();
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->m_ws.text(true);
            self->m_ws.async_write(net::buffer(self->m_body), [self](beast::error_code error, std::size_t) {
                if (!error) self->Read();
            });
        });
    }

    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    const std::string& m_body;
};

// A minimal server of one protocol on 127.0.0.1.
class MinimalServer {
public:
    MinimalServer(Transport transport, std::string body, std::size_t requestSize)
        : m_transport(transport), m_body(std::move(body)), m_requestSize(requestSize),
          m_acceptor(m_io, {net::ip::make_address("127.0.0.1"), 0}) {
        // The accept is started before the threads because run() returns at once when the context
        // has no work.
        Accept();
        for (int i = 0; i < kThreads; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }
    ~MinimalServer() {
        // stop() makes run() return with operations still pending; the threads must be joined
        // before the members they use are destroyed.
        m_io.stop();
        for (auto& thread : m_threads) thread.join();
    }
    std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

private:
    void Accept() {
        // Each socket gets a strand of its own, so the handlers of one connection do not run at
        // the same time although several threads run the context.
        m_acceptor.async_accept(net::make_strand(m_io), [this](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                if (m_transport == Transport::Http)
                    std::make_shared<MinimalSession>(std::move(socket), m_body)->Read();
                else if (m_transport == Transport::Raw)
                    std::make_shared<MinimalRawSession>(std::move(socket), m_body, m_requestSize)->Read();
                else
                    std::make_shared<MinimalWebSocketSession>(std::move(socket), m_body)->Accept();
            }
            Accept();
        });
    }

    const Transport m_transport;
    // Must stay declared before m_io: members are destroyed in reverse, so the context drops its
    // pending handlers, and the sessions they hold, while the body still exists.
    const std::string m_body;
    const std::size_t m_requestSize;
    net::io_context m_io{kThreads};
    tcp::acceptor m_acceptor;
    std::vector<std::thread> m_threads;
};

}  // namespace minimal

using minimal::MinimalServer;

}  // namespace qdrm::bench
