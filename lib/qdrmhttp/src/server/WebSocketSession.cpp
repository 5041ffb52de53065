#include "WebSocketSession.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "JsonTextSession.h"
#include "qdrmlib/Log.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmhttp/server/StandardResponses.h"

namespace qdrm::http {

std::atomic<std::uint32_t> g_idWebSocketSessions{0};

}  // namespace qdrm::http

namespace qdrm::http::ssl {

namespace websocket = boost::beast::websocket;

std::atomic<void (*)()> g_betweenHandOverSteps{nullptr};

const char* CheckWebSocketSubProtocol(const Request& request) {
    namespace field = boost::beast::http;
    const auto protocol = request[field::field::sec_websocket_protocol];
    // The whole field, case and all: "JSONRPC" or "jsonrpc, other" are not ours.
    if (!protocol.empty()) return protocol == "jsonrpc" ? nullptr : "Unsupported SubProtocol";
    return request[field::field::accept] == "application/json-rpc" ? nullptr : "Missing SubProtocol";
}

namespace {

// Messages are taken in pieces of at most this size: the text framing needs no message
// whole, and a large message is then held once, in the pending text, not twice.
constexpr std::size_t kReadPiece = 16 * 1024;
// Between messages the read buffer keeps no more than this.
constexpr std::size_t kIdleWebSocketReadBuffer = 4 * 1024;
// How long a peer whose WebSocket closes to make room has to answer the close.
constexpr auto kLeavingCloseWait = std::chrono::seconds(2);
// The compression window of either side: 1 KiB.
constexpr int kDeflateWindowBits = 10;

class websocket_session final : public json_text_session {
public:
    websocket_session(TransportStream&& stream, std::shared_ptr<SocketConnectionInterface> connection,
                      const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing)
        : json_text_session(std::move(connection), remote, ++g_idWebSocketSessions, true, stream.get_executor(),
                            timing),
          m_ws(std::move(stream)) {}

    const char* GetConnectionType() const override { return m_ws.next_layer().IsTls() ? "wss" : "ws"; }
    // Answers the upgrade request and starts reading.
    void do_accept(Request&& request);
    // WebSocket time-outs are fixed when the handshake starts.
    void SetTimeoutEnabled(bool) override {}
    // Closes the WebSocket normally (1000) without waiting for the peer.
    void CloseConnection() override;

private:
    std::shared_ptr<websocket_session> self() {
        return std::static_pointer_cast<websocket_session>(shared_from_this());
    }

    void on_accept(boost::beast::error_code ec);
    // A WebSocket lives no longer than the token it was opened with.
    void EndWithGrant();
    void do_read() override;
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void on_read_piece(boost::beast::error_code ec, std::size_t bytes);
    void start_write(const std::string& text) override;
    boost::asio::any_io_executor get_executor() override { return m_ws.get_executor(); }
    void close_socket() override;
    int native_socket() override { return boost::beast::get_lowest_layer(m_ws).socket().native_handle(); }
    void on_broken(JsonTextFramer::Outcome outcome) override;
    void on_finished() override;
    // A close frame, which only a read sees, ends the work of a client that left: one
    // piece is read ahead while a reply is built.
    void on_answering() override { do_read(); }
    // "Try again later" (1013) once the handshake is done; the close waits for the write
    // under way, if any.
    void close_to_make_room() override {
        if (!m_accepted) return;
        // The connection counts among those leaving until it goes: its peer has a moment,
        // not the handshake's time, to answer the close.
        websocket::stream_base::timeout timeout;
        m_ws.get_option(timeout);
        timeout.handshake_timeout = kLeavingCloseWait;
        m_ws.set_option(timeout);
        Close(websocket::close_code::try_again_later);
    }
    // Every close goes through here, with one handler: one close operation is compiled.
    void Close(websocket::close_reason reason);
    void on_closed(boost::beast::error_code) {}

    websocket::stream<TransportStream> m_ws;
    boost::beast::flat_buffer m_buffer;
    // A read is under way.
    bool m_reading = false;
    // m_buffer holds a piece read ahead, handled once the reply being built is queued.
    bool m_readAhead = false;
    // The peer sent a text over the limit, or one the memory budget had no room for: it
    // is told so and the WebSocket closes with this code (0: not so).
    std::uint16_t m_closeWhenWritten = 0;
    // The end of the grant of the token the upgrade request carried.
    std::optional<boost::asio::steady_timer> m_grantEnd;
    // The handshake's answer was written.
    bool m_accepted = false;
};

}  // namespace

void websocket_session::do_accept(Request&& request) {
    auto& ws = m_ws;
    ws.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.client_enable = true;
    // Small windows: each WebSocket keeps its compression state for its lifetime, some
    // 180 KiB with zlib's largest window and 6 KiB with these (a client that offers no
    // window of its own is answered without compression). JSON texts repeat within a few
    // hundred bytes.
    deflate.server_max_window_bits = kDeflateWindowBits;
    deflate.client_max_window_bits = kDeflateWindowBits;
    deflate.server_no_context_takeover = false;
    deflate.client_no_context_takeover = false;
    deflate.compLevel = 8;
    deflate.memLevel = 2;
    deflate.msg_size_threshold = 0;
    ws.set_option(deflate);
    // A message may inflate to no more than a text may hold.
    ws.read_message_max(JsonTextFramer::kMaxTextLength);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(boost::beast::http::field::server, GetServerFieldValue());
        response.set(boost::beast::http::field::sec_websocket_protocol, "jsonrpc");
    }));
    // The read that takes a close frame ends only once the peer closed its socket too:
    // the frame itself tells that the peer left.
    ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::close) PeerGone();
    });
    ws.async_accept(request, boost::beast::bind_front_handler(&websocket_session::on_accept, self()));
}

void websocket_session::on_accept(boost::beast::error_code ec) {
    // A handshake the library refused or that timed out ends the session; only the log says why.
    if (ec) {
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the connection: the WebSocket handshake failed (%s)",
                       m_loggingName.c_str(), ec.message().c_str());
        return;
    }
    EndWithGrant();
    // The handshake's answer is written: the texts queued meanwhile follow it.
    m_accepted = true;
    Opened();
    // It makes room for another since before: told so at once.
    if (Retiring()) return close_to_make_room();
    do_read();
}

void websocket_session::EndWithGrant() {
    const std::int64_t validUntil = m_connection->GetGrantValidUntil();
    if (validUntil <= 0) return;
    const std::int64_t left = validUntil - static_cast<std::int64_t>(std::time(nullptr));
    m_grantEnd.emplace(get_executor());
    m_grantEnd->expires_after(std::chrono::seconds(std::clamp<std::int64_t>(left, 0, 365LL * 24 * 3600)));
    // The wait does not keep the session: one that ends sooner goes at once.
    m_grantEnd->async_wait([weak = std::weak_ptr<json_text_session>(shared_from_this())](boost::beast::error_code ec) {
        const auto self = std::static_pointer_cast<websocket_session>(weak.lock());
        if (ec || !self) return;
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the WebSocket: its token expired", self->m_loggingName.c_str());
        self->PeerGone();
        self->Close(websocket::close_code::policy_error);
    });
}

void websocket_session::do_read() {
    // A read ahead still under way goes on; a piece it read is handled now.
    if (m_reading) return;
    if (std::exchange(m_readAhead, false)) return on_read({}, 0);
    m_reading = true;
    m_buffer.clear();
    // Between messages a read takes what the next frame brings, into a small buffer: an
    // idle WebSocket holds next to nothing. Within a message it takes whole pieces: read
    // so, a compressed message came in pieces of a frame's size, some 700 trips through
    // the text framing per megabyte.
    if (m_ws.is_message_done()) {
        if (m_buffer.capacity() > kIdleWebSocketReadBuffer) m_buffer.shrink_to_fit();
        m_ws.async_read_some(m_buffer, kReadPiece, boost::beast::bind_front_handler(&websocket_session::on_read, self()));
        return;
    }
    m_ws.async_read_some(m_buffer.prepare(kReadPiece),
                         boost::beast::bind_front_handler(&websocket_session::on_read_piece, self()));
}

void websocket_session::on_read_piece(boost::beast::error_code ec, std::size_t bytes) {
    m_buffer.commit(bytes);
    on_read(ec, bytes);
}

void websocket_session::on_read(boost::beast::error_code ec, std::size_t /*bytes*/) {
    m_reading = false;
    // A close frame, a FIN or a reset while a reply is built: the client left, and the
    // connection hears of it once its work has stopped.
    if (ec && Answering()) return PeerGone();
    if (ec) {
        QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the connection: %s", m_loggingName.c_str(), ec.message().c_str());
        return m_connection->OnConnectionClosed();
    }
    if (Answering()) {
        // The end of a message may come as a piece of nothing: reading goes on.
        if (m_buffer.size() == 0) return do_read();
        m_readAhead = true;
        return;
    }
    const auto data = m_buffer.data();
    Received(std::string_view(static_cast<const char*>(data.data()), data.size()));
}

void websocket_session::start_write(const std::string& text) {
    m_ws.text(true);
    m_ws.async_write(boost::asio::buffer(text), boost::beast::bind_front_handler(&websocket_session::on_write, self()));
}

void websocket_session::close_socket() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(m_ws).socket().close(ignored);
}

void websocket_session::on_broken(JsonTextFramer::Outcome outcome) {
    if (outcome == JsonTextFramer::Outcome::TooLong) m_closeWhenWritten = websocket::close_code::too_big;
    // "Try again later": the service is short of memory, not the message wrong.
    if (outcome == JsonTextFramer::Outcome::OverBudget) m_closeWhenWritten = websocket::close_code::try_again_later;
}

void websocket_session::on_finished() {
    if (!m_closeWhenWritten) return;
    const websocket::close_reason reason(m_closeWhenWritten);
    m_closeWhenWritten = 0;
    Close(reason);
}

void websocket_session::CloseConnection() {
    // The service ends the session: its work stops as for a client that left.
    PeerGone();
    boost::asio::dispatch(get_executor(), [self = self()] {
        if (!self->m_ws.is_open()) return self->close_socket();
        self->Close(websocket::close_code::normal);
    });
}

void websocket_session::Close(websocket::close_reason reason) {
    m_ws.async_close(reason, boost::beast::bind_front_handler(&websocket_session::on_closed, self()));
}

void make_websocket_session(TransportStream&& stream, Request&& request,
                            std::shared_ptr<SocketConnectionInterface> connection, SessionTiming timing) {
    boost::system::error_code ec;
    auto& tcp = stream.next_layer();
    tcp.socket().set_option(boost::asio::socket_base::keep_alive(true), ec);
    tcp.expires_never();
    auto session =
        std::make_shared<websocket_session>(std::move(stream), connection, connection->GetRemoteEndpoint(), timing);
    if (const auto pause = g_betweenHandOverSteps.load()) pause();
    connection->Init(connection, session);
    session->do_accept(std::move(request));
}

}  // namespace qdrm::http::ssl
