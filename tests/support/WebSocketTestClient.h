#pragma once
// A blocking WebSocket client on Beast for tests: one connection to 127.0.0.1 that offers
// the given subprotocol (and per-message deflate), messages sent and read with a time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace qdrm::test {

class WebSocketTestClient {
public:
    using HandshakeResponse = boost::beast::websocket::response_type;

    // Connects and shakes hands; Open() tells whether the WebSocket is open, and
    // Handshake() holds the server's answer either way. A null `subprotocol` offers none;
    // `accept` sets the Accept field. Without `deflate` no compression is offered;
    // `receiveBuffer` sets a small socket receive buffer, so that a client that stops
    // reading soon stops the server's writes. `bearer`: a token for the upgrade request.
    WebSocketTestClient(std::uint16_t port, const char* subprotocol, const char* accept = nullptr, bool deflate = true,
                        int receiveBuffer = 0, const char* bearer = nullptr)
        : m_ws(m_io) {
        namespace websocket = boost::beast::websocket;
        boost::system::error_code ec;
        auto& tcp = boost::beast::get_lowest_layer(m_ws);
        tcp.expires_after(std::chrono::seconds(10));
        tcp.socket().open(boost::asio::ip::tcp::v4(), ec);
        if (receiveBuffer > 0)
            tcp.socket().set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer), ec);
        tcp.socket().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return;
        tcp.expires_never();
        websocket::permessage_deflate offer;
        offer.client_enable = deflate;
        m_ws.set_option(offer);
        m_ws.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::client));
        m_ws.set_option(websocket::stream_base::decorator([subprotocol, accept, bearer](websocket::request_type& request) {
            if (subprotocol) request.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
            if (accept) request.set(boost::beast::http::field::accept, accept);
            if (bearer) request.set(boost::beast::http::field::authorization, std::string("Bearer ") + bearer);
        }));
        m_ws.handshake(m_handshake, "127.0.0.1:" + std::to_string(port), "/", ec);
        m_open = !ec;
    }

    bool Open() const { return m_open; }
    const HandshakeResponse& Handshake() const { return m_handshake; }

    // False when the message could not be written, or not within `limit`.
    bool Send(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        boost::system::error_code ec;
        bool done = false;
        m_ws.text(true);
        m_ws.async_write(boost::asio::buffer(message), [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        return Finished(done, limit) && !ec;
    }

    // The next message; nothing when none came within the limit or the WebSocket closed.
    std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        bool done = false;
        m_ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!Finished(done, limit)) return std::nullopt;
        if (ec) {
            m_lastError = ec;
            return std::nullopt;
        }
        return boost::beast::buffers_to_string(buffer.data());
    }

    // Why the last read failed (the close frame's arrival is websocket::error::closed).
    boost::system::error_code LastError() const { return m_lastError; }
    boost::beast::websocket::close_reason CloseReason() const { return m_ws.reason(); }

private:
    // Runs the operation started until `done`, at most `limit`; past it the operation is
    // abandoned and the connection, of no further use, closed.
    bool Finished(const bool& done, std::chrono::milliseconds limit) {
        m_io.restart();
        m_io.run_for(limit);
        if (done) return true;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(m_ws).socket().close(ignored);
        m_io.restart();
        m_io.run();
        m_open = false;
        return false;
    }

    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    HandshakeResponse m_handshake;
    boost::system::error_code m_lastError;
    bool m_open = false;
};

}  // namespace qdrm::test
