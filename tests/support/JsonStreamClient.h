#pragma once
// A blocking client for streams of JSON texts (the API port's raw JSON sessions): bytes
// written as they are, and the texts that come back one at a time, each in its compact
// form, read with a time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "PacedWrite.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::test {

class JsonStreamClient {
public:
    // `receiveBuffer`: a small socket receive buffer (set before connecting), so that a
    // client that stops reading soon stops the server's writes.
    explicit JsonStreamClient(std::uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0)
        : m_stream(m_io) {
        boost::system::error_code ec;
        auto& socket = m_stream.socket();
        socket.open(boost::asio::ip::tcp::v4(), ec);
        if (receiveBuffer > 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer), ec);
        m_stream.expires_after(std::chrono::seconds(10));
        socket.connect({boost::asio::ip::make_address(address), port}, ec);
        m_connected = !ec;
    }

    bool Connected() const { return m_connected; }

    // Fails when the server takes nothing for ten seconds; SendError tells why.
    bool Send(const std::string& bytes) {
        m_sendError = WriteWhileTaken(m_stream, bytes);
        return !m_sendError;
    }
    boost::system::error_code SendError() const { return m_sendError; }
    // No more bytes from this side.
    void EndSending() {
        boost::system::error_code ec;
        m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    }

    // The next text; nothing when none was complete within the limit or the stream ended.
    std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto text = Cut()) return text;
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero() || !ReadSome(left)) return std::nullopt;
        }
    }

    // True when the server ends the connection within the limit with no text pending;
    // `reset` tells whether it reset the connection rather than closing it in order.
    bool ClosedByPeer(std::chrono::milliseconds limit, bool* reset = nullptr) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (m_received.find_first_not_of(" \t\r\n") == std::string::npos) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            if (!ReadSome(left)) {
                if (reset) *reset = m_lastError == boost::asio::error::connection_reset;
                return m_lastError == boost::asio::error::eof || m_lastError == boost::asio::error::connection_reset;
            }
        }
        return false;
    }

    // The bytes received and not yet taken, without waiting: whether anything came.
    std::size_t Available() {
        boost::system::error_code ec;
        return m_received.size() + m_stream.socket().available(ec);
    }

    // Why the last read ended: eof or connection_reset when the server ended the
    // connection, operation_aborted when the read ran out of time.
    boost::system::error_code LastError() const { return m_lastError; }

private:
    // A read that runs out of time is cancelled; the connection stays usable.
    bool ReadSome(std::chrono::steady_clock::duration limit) {
        char chunk[65536];
        std::size_t n = 0;
        boost::asio::steady_timer timer(m_io, limit);
        timer.async_wait([this](boost::system::error_code ec) {
            if (!ec) m_stream.socket().cancel(ec);
        });
        m_stream.socket().async_read_some(boost::asio::buffer(chunk),
                                          [&](boost::system::error_code ec, std::size_t bytes) {
                                              m_lastError = ec;
                                              n = bytes;
                                              timer.cancel();
                                          });
        m_io.restart();
        m_io.run();
        m_received.append(chunk, n);
        return !m_lastError;
    }
    std::optional<std::string> Cut() {
        // A text ends with a closing bracket; anything else is still arriving (the replies
        // of the service are objects and arrays).
        const std::size_t last = m_received.find_last_not_of(" \t\r\n");
        if (last == std::string::npos || (m_received[last] != '}' && m_received[last] != ']')) return std::nullopt;
        rapidjson::Document document;
        rapidjson::StringStream input(m_received.c_str());
        document.ParseStream<rapidjson::kParseStopWhenDoneFlag>(input);
        if (document.HasParseError()) return std::nullopt;
        m_received.erase(0, input.Tell());
        return json::ToString(document, false);
    }

    boost::asio::io_context m_io;
    boost::beast::tcp_stream m_stream;
    boost::system::error_code m_sendError;
    std::string m_received;
    boost::system::error_code m_lastError;
    bool m_connected = false;
};

}  // namespace qdrm::test
