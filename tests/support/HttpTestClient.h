#pragma once
// A blocking HTTP client on Beast for tests: one TCP connection to 127.0.0.1, requests
// written whole or as raw bytes, answers read with a time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace qdrm::test {

class HttpTestClient {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    explicit HttpTestClient(std::uint16_t port, const char* address = "127.0.0.1") : m_stream(m_io) {
        boost::system::error_code ec;
        m_stream.expires_after(std::chrono::seconds(10));
        m_stream.socket().connect({boost::asio::ip::make_address(address), port}, ec);
        m_connected = !ec;
    }

    bool Connected() const { return m_connected; }

    static Request Get(const std::string& target) {
        Request request{boost::beast::http::verb::get, target, 11};
        request.set(boost::beast::http::field::host, "127.0.0.1");
        return request;
    }

    bool Send(Request request) {
        request.prepare_payload();
        boost::system::error_code ec;
        m_stream.expires_after(std::chrono::seconds(10));
        boost::beast::http::write(m_stream, request, ec);
        return !ec;
    }
    bool SendRaw(const std::string& bytes) {
        boost::system::error_code ec;
        m_stream.expires_after(std::chrono::seconds(10));
        boost::asio::write(m_stream, boost::asio::buffer(bytes), ec);
        return !ec;
    }

    // The next answer; nothing when the connection ended or the time ran out.
    std::optional<Response> Read(std::chrono::seconds limit = std::chrono::seconds(10)) {
        Response response;
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code ec;
        m_stream.expires_after(limit);
        boost::beast::http::read(m_stream, m_buffer, parser, ec);
        if (ec) return std::nullopt;
        return parser.release();
    }
    // The answer to a HEAD request, which has no body whatever its Content-Length says.
    std::optional<Response> ReadHead() {
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.skip(true);
        boost::system::error_code ec;
        m_stream.expires_after(std::chrono::seconds(10));
        boost::beast::http::read(m_stream, m_buffer, parser, ec);
        if (ec) return std::nullopt;
        return parser.release();
    }
    std::optional<Response> RoundTrip(Request request) {
        if (!Send(std::move(request))) return std::nullopt;
        return Read();
    }

    // True when the server closes the connection within `limit` (with no more bytes);
    // false when bytes arrive or the time runs out.
    bool ClosedByPeer(std::chrono::milliseconds limit, std::string* received = nullptr) {
        char byte;
        boost::system::error_code ec;
        m_stream.expires_after(limit);
        const std::size_t n = m_stream.read_some(boost::asio::buffer(&byte, 1), ec);
        if (received && n == 1) received->push_back(byte);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context m_io;
    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    bool m_connected = false;
};

}  // namespace qdrm::test
