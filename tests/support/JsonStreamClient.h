#pragma once
// A blocking client for streams of JSON texts (the API port's raw JSON sessions): bytes
// written as they are, and the texts that come back one at a time, each in its compact
// form, read with a time limit. The Asio code behind it is built once, in
// JsonStreamClient.cpp, not in every test that includes this.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace qdrm::test {

class JsonStreamClient {
public:
    // `receiveBuffer`: a small socket receive buffer (set before connecting), so that a
    // client that stops reading soon stops the server's writes.
    explicit JsonStreamClient(std::uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0);
    ~JsonStreamClient();
    JsonStreamClient(const JsonStreamClient&) = delete;
    JsonStreamClient& operator=(const JsonStreamClient&) = delete;

    bool Connected() const { return m_connected; }

    // Fails when the server takes nothing for ten seconds; SendError tells why.
    bool Send(const std::string& bytes);
    boost::system::error_code SendError() const { return m_sendError; }
    // No more bytes from this side.
    void EndSending();

    // The next text; nothing when none was complete within the limit or the stream ended.
    std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // True when the server ends the connection within the limit with no text pending;
    // `reset` tells whether it reset the connection rather than closing it in order.
    bool ClosedByPeer(std::chrono::milliseconds limit, bool* reset = nullptr);

    // The bytes received and not yet taken, without waiting: whether anything came.
    std::size_t Available();

    // Why the last read ended: eof or connection_reset when the server ended the
    // connection, operation_aborted when the read ran out of time.
    boost::system::error_code LastError() const { return m_lastError; }

private:
    struct Connection;

    // A read that runs out of time is cancelled; the connection stays usable.
    bool ReadSome(std::chrono::steady_clock::duration limit);
    std::optional<std::string> Cut();

    std::unique_ptr<Connection> m_connection;
    boost::system::error_code m_sendError;
    std::string m_received;
    boost::system::error_code m_lastError;
    bool m_connected = false;
};

}  // namespace qdrm::test
