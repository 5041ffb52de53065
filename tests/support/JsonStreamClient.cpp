/*
 * Splits a TCP byte stream into separate JSON texts. ReadSome appends whatever arrives to
 * m_received, Cut takes one complete text off its front, and Next alternates the two until a text
 * is whole, a read fails or the time is up. ReadSome also leaves its outcome in m_lastError, from
 * which ClosedByPeer tells an ended connection from a read that ran out of time.
 */
#include "JsonStreamClient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "PacedWrite.h"
#include "WithinTime.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::test {

struct JsonStreamClient::Connection {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream{io};
};

JsonStreamClient::JsonStreamClient(std::uint16_t port, const char* address, int receiveBuffer)
    : m_connection(std::make_unique<Connection>()) {
    boost::system::error_code ec;
    auto& socket = m_connection->stream.socket();
    // Opened as IPv4 before the connect so that the buffer size can be set first; the address must
    // therefore be an IPv4 one.
    socket.open(boost::asio::ip::tcp::v4(), ec);
    if (receiveBuffer > 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    bool done = false;
    socket.async_connect({boost::asio::ip::make_address(address), port}, [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    m_connected = FinishWithin(m_connection->io, done, StepLimit(), [&] { socket.close(ec); }) && !ec;
}

JsonStreamClient::~JsonStreamClient() = default;

bool JsonStreamClient::Send(const std::string& bytes) {
    m_sendError = WriteWhileTaken(m_connection->io, m_connection->stream, bytes);
    return !m_sendError;
}

void JsonStreamClient::EndSending() {
    boost::system::error_code ec;
    m_connection->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

std::optional<std::string> JsonStreamClient::Next(std::chrono::milliseconds limit) {
    // One deadline covers all the reads, so a server that trickles bytes cannot extend the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Cutting comes before the time check, so a text already received is returned even with a
        // limit of zero.
        if (auto text = Cut()) return text;
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero() || !ReadSome(left)) return std::nullopt;
    }
}

bool JsonStreamClient::ClosedByPeer(std::chrono::milliseconds limit, bool* reset) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // White space alone does not count as a pending text: a line break and then the end of the
    // stream gives true, while a single "{" gives false.
    while (m_received.find_first_not_of(" \t\r\n") == std::string::npos) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        if (!ReadSome(left)) {
            // Written only when a read ends without success; on the other paths the caller's value
            // is left as it was.
            if (reset) *reset = m_lastError == boost::asio::error::connection_reset;
            return m_lastError == boost::asio::error::eof || m_lastError == boost::asio::error::connection_reset;
        }
    }
    return false;
}

std::size_t JsonStreamClient::Available() {
    boost::system::error_code ec;
    return m_received.size() + m_connection->stream.socket().available(ec);
}

bool JsonStreamClient::ReadSome(std::chrono::steady_clock::duration limit) {
    char chunk[65536];
    std::size_t n = 0;
    bool done = false;
    auto& socket = m_connection->stream.socket();
    socket.async_read_some(boost::asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t bytes) {
        m_lastError = ec;
        n = bytes;
        done = true;
    });
    FinishWithin(m_connection->io, done, limit, [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    // A cancelled read leaves n at 0, so nothing is added and the earlier bytes are kept.
    m_received.append(chunk, n);
    return !m_lastError;
}

std::optional<std::string> JsonStreamClient::Cut() {
    // A text ends with a closing bracket; anything else is still arriving (the replies
    // of the service are objects and arrays).
    const std::size_t last = m_received.find_last_not_of(" \t\r\n");
    if (last == std::string::npos || (m_received[last] != '}' && m_received[last] != ']')) return std::nullopt;
    rapidjson::Document document;
    rapidjson::StringStream input(m_received.c_str());
    // Parsing stops after the first text, so several may be waiting: with {"a":1}{"b":2} received,
    // Tell gives 7, and erasing 7 bytes leaves {"b":2} for the next call.
    document.ParseStream<rapidjson::kParseStopWhenDoneFlag>(input);
    // A bracket at the end may close only an inner value, as in {"a":[1]; the parse then fails and
    // the bytes stay until more arrive.
    if (document.HasParseError()) return std::nullopt;
    m_received.erase(0, input.Tell());
    return json::ToString(document, false);
}

}  // namespace qdrm::test
