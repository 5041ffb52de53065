/*
 * Each network step starts as an asynchronous operation on the connection's own io_context, which
 * the calling thread then runs until the handler sets a done flag or a limit passes; that gives
 * blocking calls that still end on time. Outcomes travel through an error code the handler fills
 * in. The reads share one buffer, so bytes that arrive beyond one answer are there for the next
 * read, and Available and ClosedByPeer have to look at it as well as at the socket.
 */
#include "HttpTestClient.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "PacedWrite.h"
#include "WithinTime.h"

namespace qdrm::test {

namespace {
// How long an answer is waited for when the caller gives no limit: only a server that
// never answers reaches it.
constexpr std::chrono::minutes kAnswerLimit{2};
}  // namespace

struct HttpTestClient::Connection {
    // The stream is built on io, so io has to be declared before it and is destroyed after it.
    boost::asio::io_context io;
    boost::beast::tcp_stream stream{io};
    boost::beast::flat_buffer buffer;
};

HttpTestClient::HttpTestClient(std::uint16_t port, const char* address, int receiveBuffer)
    : m_connection(std::make_unique<Connection>()) {
    boost::system::error_code ec;
    auto& socket = m_connection->stream.socket();
    const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address(address), port);
    // async_connect would open the socket itself; it is opened by hand here because the buffer
    // size must be set before the handshake, when TCP settles its window scaling.
    if (receiveBuffer > 0) {
        socket.open(peer.protocol(), ec);
        socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    }
    bool done = false;
    socket.async_connect(peer, [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    m_connected = FinishWithin(m_connection->io, done, StepLimit(), [&] { socket.close(ec); }) && !ec;
}

HttpTestClient::~HttpTestClient() = default;

HttpTestClient::Request HttpTestClient::Get(const std::string& target) {
    // 11 is Beast's notation for HTTP/1.1, a version that requires the Host field set below.
    Request request{boost::beast::http::verb::get, target, 11};
    request.set(boost::beast::http::field::host, "127.0.0.1");
    return request;
}

bool HttpTestClient::Send(Request request) {
    request.prepare_payload();
    boost::system::error_code ec;
    bool done = false;
    // Clears any deadline left on the Beast stream, so that the limit given to Finish is the one
    // that counts.
    m_connection->stream.expires_never();
    boost::beast::http::async_write(m_connection->stream.socket(), request, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    Finish(done, StepLimit());
    return !ec;
}

bool HttpTestClient::SendRaw(const std::string& bytes) {
    return !WriteWhileTaken(m_connection->io, m_connection->stream, bytes);
}

std::optional<HttpTestClient::Response> HttpTestClient::Read(std::optional<std::chrono::milliseconds> limit) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    // 64 MiB replaces Beast's smaller default; a longer body fails the read and comes back as no
    // answer.
    parser.body_limit(64 * 1024 * 1024);
    return ReadWith(parser, limit.value_or(kAnswerLimit));
}

std::optional<HttpTestClient::Response> HttpTestClient::ReadHead() {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    // Without this the parser would wait for the body that Content-Length announces and a HEAD
    // answer never carries.
    parser.skip(true);
    return ReadWith(parser, kAnswerLimit);
}

std::optional<HttpTestClient::Response> HttpTestClient::ReadWith(
    boost::beast::http::response_parser<boost::beast::http::string_body>& parser,
    std::chrono::steady_clock::duration limit) {
    boost::system::error_code ec;
    bool done = false;
    m_connection->stream.expires_never();
    // The handler writes to this function's locals, so Finish must not return while the read is
    // pending.
    boost::beast::http::async_read(m_connection->stream.socket(), m_connection->buffer, parser,
                                   [&](boost::system::error_code e, std::size_t) {
                                       ec = e;
                                       done = true;
                                   });
    // An answer that came whole at the limit is still the answer.
    Finish(done, limit);
    // A closed connection, a malformed answer and a time-out all end here, and a partly read
    // answer is dropped with the parser.
    if (ec) return std::nullopt;
    return parser.release();
}

void HttpTestClient::Finish(const bool& done, std::chrono::steady_clock::duration limit) {
    // The result of FinishWithin is not used: callers judge by the error code their handler
    // stored. Cancelling leaves the socket open, unlike the close after a late connect.
    FinishWithin(m_connection->io, done, limit, [this] {
        boost::system::error_code ignored;
        m_connection->stream.socket().cancel(ignored);
    });
}

std::optional<HttpTestClient::Response> HttpTestClient::RoundTrip(Request request) {
    if (!Send(std::move(request))) return std::nullopt;
    return Read();
}

std::size_t HttpTestClient::Available() {
    boost::system::error_code ec;
    return m_connection->buffer.size() + m_connection->stream.socket().available(ec);
}

std::uint16_t HttpTestClient::LocalPort() const {
    boost::system::error_code ec;
    const auto local = m_connection->stream.socket().local_endpoint(ec);
    return ec ? 0 : local.port();
}

void HttpTestClient::EndSending() {
    boost::system::error_code ec;
    m_connection->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

bool HttpTestClient::ClosedByPeer(std::chrono::milliseconds limit, std::string* received) {
    auto& buffer = m_connection->buffer;
    const auto taken = [&] {
        if (received) received->append(static_cast<const char*>(buffer.data().data()), buffer.size());
    };
    // Bytes left over from an earlier read already settle the question, so the socket is not
    // touched.
    if (buffer.size() > 0) {
        taken();
        return false;
    }
    boost::system::error_code ec;
    bool done = false;
    m_connection->stream.expires_never();
    // Only committed bytes become part of the buffer: n is 0 at the end of the stream, and
    // anything that did arrive stays for Read.
    m_connection->stream.socket().async_read_some(buffer.prepare(4096), [&](boost::system::error_code e, std::size_t n) {
        buffer.commit(n);
        ec = e;
        done = true;
    });
    // The scaled limit is capped at 20 s, or at the caller's own limit if that is longer. If 5 s
    // were scaled to 50 s, the wait would be 20 s; a limit of 30 s is never cut below 30 s.
    Finish(done, std::min<std::chrono::milliseconds>(SanitizerScaled(limit),
                                                     std::max<std::chrono::milliseconds>(limit, std::chrono::seconds(20))));
    taken();
    return buffer.size() == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
}

}  // namespace qdrm::test
