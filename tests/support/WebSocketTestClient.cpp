/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls. A method starts an
 * operation whose handler stores the error and sets a flag, then runs the connection's io_context
 * until the flag is set or the time is up. The handlers refer to the method's locals, so it may
 * return only once they have run. A step that runs out of time closes the socket and clears
 * m_open; a read that fails in time leaves its error in m_lastError.
 */
#include "WebSocketTestClient.h"

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "WithinTime.h"

namespace qdrm::test {

// The context is declared before the stream that uses it, so it is built first and destroyed last.
struct WebSocketTestClient::Connection {
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
};

WebSocketTestClient::WebSocketTestClient(std::uint16_t port, const char* subprotocol, const char* accept, bool deflate,
                                         int receiveBuffer, const char* bearer)
    : m_connection(std::make_unique<Connection>()) {
    namespace websocket = boost::beast::websocket;
    auto& ws = m_connection->ws;
    boost::system::error_code ec;
    auto& tcp = boost::beast::get_lowest_layer(ws);
    // Opened apart from the connect so that the receive buffer can be set in between: TCP agrees
    // on its window scaling while connecting.
    tcp.socket().open(boost::asio::ip::tcp::v4(), ec);
    if (receiveBuffer > 0) tcp.socket().set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    bool done = false;
    tcp.socket().async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    // After a failed or late connect m_open is still false, and no upgrade request is sent.
    if (!Finished(done, StepLimit()) || ec) return;
    websocket::permessage_deflate offer;
    offer.client_enable = deflate;
    ws.set_option(offer);
    ws.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::client));
    // Runs while the handshake builds its request. Only the pointers are captured, so their
    // strings must last until the wait below ends.
    ws.set_option(websocket::stream_base::decorator([subprotocol, accept, bearer](websocket::request_type& request) {
        if (subprotocol) request.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
        if (accept) request.set(boost::beast::http::field::accept, accept);
        if (bearer) request.set(boost::beast::http::field::authorization, std::string("Bearer ") + bearer);
    }));
    done = false;
    ws.async_handshake(m_handshake, "127.0.0.1:" + std::to_string(port), "/", [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    // A refused upgrade finishes in time but with an error, so both are checked.
    m_open = Finished(done, StepLimit(std::chrono::seconds(30))) && !ec;
}

WebSocketTestClient::~WebSocketTestClient() = default;

bool WebSocketTestClient::Send(const std::string& message, std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    bool done = false;
    m_connection->ws.text(true);
    // The buffer only refers to the message, which must stay alive until the handler has run;
    // Finished waits for that.
    m_connection->ws.async_write(boost::asio::buffer(message), [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    return Finished(done, limit) && !ec;
}

std::optional<std::string> WebSocketTestClient::Read(std::chrono::milliseconds limit) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    bool done = false;
    m_connection->ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    // A time-out leaves m_lastError as it was; only a read that failed by itself sets it.
    if (!Finished(done, limit)) return std::nullopt;
    if (ec) {
        m_lastError = ec;
        return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
}

std::optional<std::string> WebSocketTestClient::SendWhileReading(const std::vector<std::string>& messages,
                                                                 std::chrono::milliseconds limit) {
    auto& ws = m_connection->ws;
    boost::beast::flat_buffer buffer;
    boost::system::error_code readError;
    bool read = false;
    bool writing = false;
    std::size_t next = 0;
    ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
        readError = e;
        read = true;
    });
    std::function<void()> sendNext = [&] {
        if (read || next == messages.size()) return;
        writing = true;
        ws.text(true);
        // Beast allows one write at a time, so the next one starts from this handler. A failed
        // write ends the sending but not the read, which may still bring the server's answer.
        ws.async_write(boost::asio::buffer(messages[next++]), [&](boost::system::error_code e, std::size_t) {
            writing = false;
            if (!e) sendNext();
        });
    };
    sendNext();
    // Until a message came and no write is under way: a write's handler must not outlive this call.
    auto& io = m_connection->io;
    // A context that ran out of work or was stopped stays so, and would run nothing without a
    // restart.
    io.restart();
    const auto until = std::chrono::steady_clock::now() + limit;
    while ((!read || writing) && std::chrono::steady_clock::now() < until)
        if (io.run_one_until(until) == 0) break;
    // Also taken when a message came but a write is stuck: that message is dropped. Closing the
    // socket makes the pending operations fail, and run() lets their handlers finish while the
    // locals still exist.
    if (!read || writing) {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(ws).socket().close(ignored);
        io.restart();
        io.run();
        m_open = false;
        return std::nullopt;
    }
    if (readError) {
        m_lastError = readError;
        return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
}

// Writes the bytes straight to the TCP socket, because Beast's own close would also wait for the
// server's close frame. 0x88 is a final close frame, 0x82 a masked payload of two bytes, and
// 0x03e9 is 3 * 256 + 233 = 1001.
bool WebSocketTestClient::SendCloseFrame() {
    // A client's frame is masked; a mask of zeros leaves the code (1001) as it is.
    static constexpr unsigned char kFrame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe9};
    boost::system::error_code ec;
    bool done = false;
    boost::asio::async_write(boost::beast::get_lowest_layer(m_connection->ws).socket(), boost::asio::buffer(kFrame),
                             [&](boost::system::error_code e, std::size_t) {
                                 ec = e;
                                 done = true;
                             });
    return Finished(done, StepLimit()) && !ec;
}

boost::beast::websocket::close_reason WebSocketTestClient::CloseReason() const { return m_connection->ws.reason(); }

bool WebSocketTestClient::Finished(const bool& done, std::chrono::milliseconds limit) {
    if (FinishWithin(m_connection->io, done, limit, [this] {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(m_connection->ws).socket().close(ignored);
        }))
        return true;
    // Only a time-out gets here. An operation that failed within its limit counts as finished, and
    // the caller looks at its error.
    m_open = false;
    return false;
}

}  // namespace qdrm::test
