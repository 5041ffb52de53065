#pragma once
// A blocking HTTP client for tests: one TCP connection to 127.0.0.1, requests written
// whole or as raw bytes, answers read with a time limit. Every call ends by its limit
// (a connect or a write that no caller times by a step's, StepLimit). The Beast code behind it is
// built once, in HttpTestClient.cpp, not in every test that includes this.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qdrm::test {

class HttpTestClient {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // `receiveBuffer`: a small socket receive buffer (set before connecting), so that a
    // client that stops reading soon stops the server's writes.
    explicit HttpTestClient(std::uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0);
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    bool Connected() const { return m_connected; }
    // The client's own port, by which the server's log names the connection.
    std::uint16_t LocalPort() const;

    static Request Get(const std::string& target);

    bool Send(Request request);
    bool SendRaw(const std::string& bytes);
    // No more bytes from this side (a half-close).
    void EndSending();

    // The next answer; nothing when the connection ended or the time ran out. Without a
    // limit, two minutes: a caller that bounds how soon the answer comes gives its own.
    std::optional<Response> Read(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // The answer to a HEAD request, which has no body whatever its Content-Length says.
    std::optional<Response> ReadHead();
    std::optional<Response> RoundTrip(Request request);

    // The bytes received and not yet read, without waiting: whether anything came.
    std::size_t Available();

    // True when the server closes the connection within `limit` (with no more bytes);
    // false when bytes arrive, or were read already and not yet taken (kept for Read and
    // added to `received`), or the time runs out. The limit is longer under a sanitizer,
    // up to 20 s: below the half minute a server that closes only when idle would take.
    bool ClosedByPeer(std::chrono::milliseconds limit, std::string* received = nullptr);

private:
    std::optional<Response> ReadWith(boost::beast::http::response_parser<boost::beast::http::string_body>& parser,
                                     std::chrono::steady_clock::duration limit);
    // Runs the connection until `done` or the limit; a time-out cancels what is under way,
    // whose handler then has operation_aborted.
    void Finish(const bool& done, std::chrono::steady_clock::duration limit);

    struct Connection;
    std::unique_ptr<Connection> m_connection;
    bool m_connected = false;
};

}  // namespace qdrm::test
