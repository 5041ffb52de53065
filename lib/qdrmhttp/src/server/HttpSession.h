#pragma once
// An HTTP session over plain TCP or TLS: it reads requests one after the other, answers
// each (RequestAnswer.h) and writes the answers in request order while the next request
// is already being read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "PeerWatch.h"
#include "qdrmhttp/server/RequestParser.h"
#include "beast/TransportStream.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketSessionInterface.h"

namespace qdrm::http::ssl {

class http_session : public socket_session_interface, public std::enable_shared_from_this<http_session> {
public:
    // `buffer` holds the bytes protocol detection read.
    http_session(TransportStream&& stream, boost::beast::flat_buffer&& buffer,
                 std::shared_ptr<SocketConnectionInterface> connection, const boost::asio::ip::tcp::endpoint& remote,
                 SessionTiming timing);
    ~http_session() override;
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;

    // Starts the session: the TLS handshake, if any, then the first request.
    void run();

    const char* GetConnectionType() const override { return m_stream.IsTls() ? "https" : "http"; }

    // An HTTP session carries no notifications and has no switchable time-out.
    bool DeliversNotifications() const override { return false; }
    void Post(const std::string&) override {}
    void Post(std::string&&) override {}
    void SetTimeoutEnabled(bool) override {}
    void CloseConnection() override {}
    // Closes the socket under whatever the session is doing.
    void Abort() override;
    // Makes room for another connection: a request running gets its answer and the
    // connection closes after it; one read and not run yet, or read from now on, is
    // answered 503 with "Retry-After" and not run; an idle connection closes once it has
    // waited kIdleBeforeClose for its next request with no byte of it come.
    void Retire() override;

private:
    void on_handshake(boost::beast::error_code ec, std::size_t bytesUsed);
    // Says in the log why the connection closes.
    void LogClosing(const char* why, const boost::beast::error_code& ec) const;
    // Reads the next request.
    void do_read();
    // The first bytes of a request that came to an idle connection: from them on, the
    // request is under way, though its header may come in pieces.
    void on_first_bytes(boost::beast::error_code ec, std::size_t bytes);
    void read_header();
    // The header first: a request that is refused is refused before its body is read.
    void on_header(boost::beast::error_code ec, std::size_t bytes);
    // A bearer token is checked on the job pool: fetching an identity provider's
    // documents must hold up no network thread.
    void ValidateToken(std::string token, bool loopback);
    void Proceed(HeaderAnswer&& answer);
    void read_body();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    // Answers a request that may wait on something slow on the job pool, in `lane`;
    // nothing more is read until its answer is queued.
    void AnswerOnPool(Request&& request, TargetJsonRpc&& jsonRpc, bool changesState, const AnswerPlace& place);
    // While an answer is built on the pool nothing is read, so the peer's close is looked
    // for now and then: a client that left takes its work with it.
    void WatchPeer();
    bool PeerLeft();
    // Queues the answer to a whole request and reads on, or refuses it when the memory
    // budget has no room for it.
    void Answered(SessionAnswer&& answer, bool changesState);
    // Whether another answer may be built: see RoomForAnswer in the source.
    bool RoomForAnswer();
    // The 503 in place of an answer the budget has no room for; nothing more is read.
    void RefuseAnswer(SessionAnswer&& refusal);
    // An answer after which nothing more is read.
    void AnswerFinally(SessionAnswer&& answer);
    // Queues the answer whatever the budget says.
    void queue_write(Response&& response, std::string_view acceptEncoding);
    // Queues the answer, charging what it adds to the unwritten ones past the free part
    // to the budget, where `built` (what it took while it was built) is taken over; false,
    // queuing nothing, when `budgeted` and the budget has no room.
    bool Enqueue(Response& response, bool budgeted, BudgetShare* built = nullptr);
    void do_write();
    void on_write(bool keepAlive, boost::beast::error_code ec, std::size_t bytes);
    // Ends the connection once nothing is left to write.
    void EndWhenWritten();
    // Ends the connection: no more bytes are sent (over TLS, once its close_notify is).
    void do_eof();
    void EndSending(boost::beast::error_code ec);
    // Reads and drops what the client still sends while it goes on sending, briefly, before
    // the socket closes.
    void Linger(std::size_t dropped);
    // What the client may still send of the body of the request being read: what its header
    // announced, or for a chunked body as much as may come, both under a high ceiling.
    std::size_t UnreadBody();
    // Gives the stream and the connection to a WebSocket session for `request`, or
    // refuses the upgrade.
    void HandOver(Request&& request);
    // Retire on the strand.
    void Retiring();
    // Closes the idle connection of Retire once it has been idle long enough.
    void CloseWhenQuiet();
    // For a connection that makes room: answers the request read 503 and true, else false.
    bool RefusedToMakeRoom();

    TransportStream m_stream;
    // The stream's strand: it stays the connection's when the stream goes to a WebSocket
    // session, and other threads reach the session through it, never through the stream.
    const boost::asio::any_io_executor m_executor;
    boost::beast::flat_buffer m_buffer;
    const SessionTiming m_timing;
    PeerWatch m_peerWatch;

    std::deque<Response> m_writeQueue;
    // Guards m_writeQueue, m_writing, the byte counts and m_replyShare.
    std::mutex m_writeMutex;
    // The answer being written: whole, so that header and body leave in one write.
    std::optional<Response> m_current;
    // What the answers queued and being written hold, and the one being written.
    std::size_t m_unwrittenBytes = 0;
    std::size_t m_currentBytes = 0;
    // What the unwritten answers hold past their free part.
    BudgetShare m_replyShare;
    // What the body being read may hold past its free part; on the strand.
    BudgetShare m_bodyShare;
    // Covers the body from m_bodyShare as it arrives.
    std::optional<RequestParser> m_parser;
    std::shared_ptr<SocketConnectionInterface> m_connection;
    const boost::asio::ip::tcp::endpoint m_remoteEndpoint;
    const std::int32_t m_sessionNumber = 0;
    bool m_writing = false;
    // The rest is only touched on the session's strand.
    // No read is pending; the next starts when an answer has been written.
    bool m_readPaused = false;
    // An answer is being built on the job pool.
    bool m_answering = false;
    bool m_endAfterWrites = false;
    // What the linger reads at most of a body whose request was refused unread.
    std::size_t m_unreadBody = 0;
    // When the linger ends, whatever the client still sends.
    std::chrono::steady_clock::time_point m_lingerUntil{};
    // An upgrade request that waits for the answers before it to be written.
    std::optional<Request> m_pendingUpgrade;
    // The stream went to a WebSocket session: nothing here touches it any more.
    bool m_handedOver = false;
    // The connection makes room for another (Retire); read by the job pool too.
    std::atomic<bool> m_retire{false};
    // The connection waits for the first bytes of its next request, and since when.
    bool m_idle = false;
    std::chrono::steady_clock::time_point m_idleSince{};
    // The wait of CloseWhenQuiet, made once a connection makes room.
    std::optional<boost::asio::steady_timer> m_quietClose;
    // CloseWhenQuiet cancelled the idle read: its handler closes, unless a request came.
    bool m_closingQuietly = false;
};

}  // namespace qdrm::http::ssl
