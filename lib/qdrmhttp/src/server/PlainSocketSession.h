#pragma once
// JSON-RPC over plain TCP without HTTP: the client writes JSON texts one after the other
// and reads the replies and notifications as JSON texts on the same connection. Only
// peers on this machine get one (such a stream carries no token); protocol detection
// refuses it to others.
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "JsonTextSession.h"
#include "qdrmhttp/server/SocketConnection.h"

namespace qdrm::http {

// The serial numbers of raw JSON sessions; the first gets 1.
extern std::atomic<std::uint32_t> g_idSocketSessions;

}  // namespace qdrm::http

namespace qdrm::http::ssl {

class plain_socket_session final : public json_text_session {
public:
    // `buffer` holds the bytes protocol detection read.
    plain_socket_session(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                         std::shared_ptr<SocketConnectionInterface> connection,
                         const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing);
    // Leaves the server's registry and tells the connection; the socket closes.
    ~plain_socket_session() override;

    // Sets the socket up and handles the bytes already read.
    void do_accept();

    // Off: TCP keep-alive on and no write deadline, for a client that waits for
    // notifications however long it stays silent. On: keep-alive off, deadlines again.
    void SetTimeoutEnabled(bool enabled) override;
    // Resets the connection; a read in progress then fails.
    void CloseConnection() override;
    const char* GetConnectionType() const override { return "socket"; }

private:
    void do_read() override;
    void on_readable(boost::beast::error_code ec);
    void start_write(const std::string& text) override;
    boost::asio::any_io_executor get_executor() override { return m_stream.get_executor(); }
    void close_socket() override;
    int native_socket() override { return m_stream.socket().native_handle(); }
    bool write_deadline_enabled() const override { return m_timeoutEnabled; }
    void on_text() override { m_firstText.cancel(); }
    void on_finished() override { m_firstText.cancel(); }
    std::shared_ptr<plain_socket_session> self() {
        return std::static_pointer_cast<plain_socket_session>(shared_from_this());
    }

    boost::beast::tcp_stream m_stream;
    // The bytes protocol detection read; empty once they were handled.
    boost::beast::flat_buffer m_buffer;
    // A client that opens a stream must send a complete text in time; it holds a
    // connection and a buffer meanwhile.
    boost::asio::steady_timer m_firstText;
    // The rest is only touched on the session's strand.
    bool m_timeoutEnabled = true;
};

}  // namespace qdrm::http::ssl
