#include "HttpTestClient.h"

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

namespace qdrm::test {

struct HttpTestClient::Connection {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream{io};
    boost::beast::flat_buffer buffer;
};

HttpTestClient::HttpTestClient(std::uint16_t port, const char* address, int receiveBuffer)
    : m_connection(std::make_unique<Connection>()) {
    boost::system::error_code ec;
    auto& stream = m_connection->stream;
    stream.expires_after(std::chrono::seconds(10));
    const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address(address), port);
    if (receiveBuffer > 0) {
        stream.socket().open(peer.protocol(), ec);
        stream.socket().set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    }
    stream.socket().connect(peer, ec);
    m_connected = !ec;
}

HttpTestClient::~HttpTestClient() = default;

HttpTestClient::Request HttpTestClient::Get(const std::string& target) {
    Request request{boost::beast::http::verb::get, target, 11};
    request.set(boost::beast::http::field::host, "127.0.0.1");
    return request;
}

bool HttpTestClient::Send(Request request) {
    request.prepare_payload();
    boost::system::error_code ec;
    m_connection->stream.expires_after(std::chrono::seconds(10));
    boost::beast::http::write(m_connection->stream, request, ec);
    return !ec;
}

bool HttpTestClient::SendRaw(const std::string& bytes) { return !WriteWhileTaken(m_connection->stream, bytes); }

std::optional<HttpTestClient::Response> HttpTestClient::Read(std::chrono::seconds limit) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    m_connection->stream.expires_after(limit);
    boost::beast::http::read(m_connection->stream, m_connection->buffer, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
}

std::optional<HttpTestClient::Response> HttpTestClient::ReadHead() {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.skip(true);
    boost::system::error_code ec;
    m_connection->stream.expires_after(std::chrono::seconds(10));
    boost::beast::http::read(m_connection->stream, m_connection->buffer, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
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
    char byte;
    boost::system::error_code ec;
    m_connection->stream.expires_after(limit);
    const std::size_t n = m_connection->stream.read_some(boost::asio::buffer(&byte, 1), ec);
    if (received && n == 1) received->push_back(byte);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

}  // namespace qdrm::test
