#include "HttpSession.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "ClientFaults.h"
#include "WebSocketSession.h"
#include "qdrmhttp/server/ConnectionSecurity.h"
#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/Job.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::http::ssl {

namespace {

// What the read buffer takes at most: a request header whole (its limit is 8 KiB), and
// pieces of a body, which goes into the request itself.
constexpr std::size_t kReadBufferBytes = 16 * 1024;
// Between requests the read buffer keeps no more than this: a connection that waits for
// its next request holds next to nothing.
constexpr std::size_t kIdleHttpReadBuffer = 4 * 1024;
// How long, and how much, of what a client still sends after the end is read and dropped:
// the body of a request refused unread, and beyond it a 32nd of the body more and
// kLingerBeyondBody (requests pipelined behind it, the framing of TLS records, which is
// read with it). A client that still sends is read while it goes on, however slowly a
// loaded machine lets it, up to kLingerMost in all; one that sends nothing for
// kLingerQuiet is let go. What is read goes through one buffer of kLingerChunk.
constexpr auto kLingerQuiet = std::chrono::seconds(2);
constexpr auto kLingerMost = std::chrono::seconds(10);
constexpr std::size_t kLingerBeyondBody = 1024 * 1024;
constexpr std::size_t kLingerChunk = 16 * 1024;
// A refused body is read away up to the length its header announced, however far past its
// route's limit (a file sent whole before its client reads, as upload tools do), but no
// further than this; a chunked body, which announces no length, is read up to this too. A
// client that sends more is reset once it sent this much.
constexpr std::uint64_t kLingerMostBody = 256 * 1024 * 1024;
// What an idle connection reads first of its next request: a small header whole.
constexpr std::size_t kFirstRead = 1024;

}  // namespace

http_session::http_session(TransportStream&& stream, boost::beast::flat_buffer&& buffer,
                           std::shared_ptr<SocketConnectionInterface> connection,
                           const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing)
    : m_stream(std::move(stream)),
      m_executor(m_stream.get_executor()),
      m_buffer(std::move(buffer)),
      m_timing(timing),
      m_peerWatch(m_executor, PeerWatch::Fin::Left),
      m_replyShare(ClaimantOf(remote.address())),
      m_bodyShare(ClaimantOf(remote.address())),
      m_connection(std::move(connection)),
      m_remoteEndpoint(remote) {
    m_buffer.max_size(kReadBufferBytes);
}

http_session::~http_session() {
    if (!m_connection) return;
    SocketConnection::RemoveConnection(m_connection.get());
    m_connection->OnConnectionClosed();
}

void http_session::run() {
    if (!m_stream.IsTls()) return do_read();
    boost::beast::get_lowest_layer(m_stream).expires_after(m_timing.request);
    m_stream.AsyncServerHandshake(m_buffer.data(),
                                  boost::beast::bind_front_handler(&http_session::on_handshake, shared_from_this()));
}

void http_session::LogClosing(const char* why, const boost::beast::error_code& ec) const {
    FixedString<128> name;
    QDRM_LOG_DEBUG("lib.socket", "[%s] Closing the connection: %s%s%s%s", GetDebugNameForStream(name, m_remoteEndpoint),
                   why, ec ? " (" : "", ec ? ec.message().c_str() : "", ec ? ")" : "");
}

void http_session::on_handshake(boost::beast::error_code ec, std::size_t bytesUsed) {
    if (ec) return LogClosing("the TLS handshake failed", ec);
    SocketConnection::m_globalTotalRead.Add(bytesUsed);
    m_buffer.consume(bytesUsed);
    do_read();
}

void http_session::do_read() {
    m_parser.emplace(m_bodyShare);
    m_parser->header_limit(8192);
    // The body's limit is set once the header told which applies.
    m_parser->body_limit(boost::none);
    // One deadline for the whole request, header, token check and body.
    boost::beast::get_lowest_layer(m_stream).expires_after(m_timing.request);
    // Nothing is read ahead, and every answer was written: the connection waits, idle,
    // until the first bytes of its next request come.
    if (m_buffer.size() == 0) {
        m_connection->WaitingForRequest();
        if (m_buffer.capacity() > kIdleHttpReadBuffer) m_buffer.shrink_to_fit();
        m_stream.async_read_some(m_buffer.prepare(kFirstRead),
                                 boost::beast::bind_front_handler(&http_session::on_first_bytes, shared_from_this()));
        m_idle = true;
        m_idleSince = std::chrono::steady_clock::now();
        if (m_retire.load()) CloseWhenQuiet();
        return;
    }
    m_connection->RequestBegan();
    read_header();
}

void http_session::on_first_bytes(boost::beast::error_code ec, std::size_t bytes) {
    if (std::exchange(m_closingQuietly, false) && bytes == 0 && ec == boost::asio::error::operation_aborted) {
        // The read stopped for CloseWhenQuiet. Bytes that came since are a request, read
        // and answered (refused, as the connection makes room); with none, it closes.
        auto& socket = boost::beast::get_lowest_layer(m_stream).socket();
        int waiting = 0;
        if (::ioctl(socket.native_handle(), FIONREAD, &waiting) == 0 && waiting == 0) {
            LogClosing("it makes room for another, idle", {});
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        return do_read();
    }
    m_idle = false;
    m_buffer.commit(bytes);
    // A close between requests ends the session as one before a header would.
    if (ec == boost::asio::error::eof && m_buffer.size() == 0) ec = boost::beast::http::error::end_of_stream;
    if (ec) return on_header(ec, 0);
    m_connection->RequestBegan();
    // A header that came whole with the first bytes, as most do, is parsed here: the read
    // of the header would only find it in the buffer, one trip through the scheduler later.
    boost::beast::error_code parsed;
    const std::size_t used = m_parser->put(m_buffer.data(), parsed);
    m_buffer.consume(used);
    if (parsed == boost::beast::http::error::need_more && !m_parser->is_header_done()) return read_header();
    on_header(parsed == boost::beast::http::error::need_more ? boost::beast::error_code() : parsed, used);
}

void http_session::read_header() {
    boost::beast::http::async_read_header(
        m_stream, m_buffer, *m_parser,
        boost::beast::bind_front_handler(&http_session::on_header, shared_from_this()));
}

void http_session::on_header(boost::beast::error_code ec, std::size_t bytes) {
    m_connection->CountRead(bytes);
    m_connection->RequestUnderWay();
    if (ec == boost::beast::http::error::end_of_stream) return EndWhenWritten();
    // Time-outs, oversized headers and broken requests end the session without a word to
    // the client, but for a body framed two ways, which a proxy before us may have read
    // otherwise; the log says why.
    if (ec) {
        LogClosing("no request read", ec);
        if (auto refusal = FramingRefusal(m_parser->get(), ec)) AnswerFinally(std::move(*refusal));
        return;
    }
    if (RefusedToMakeRoom()) return;
    HeaderAnswer answer = CheckRequestHeader(m_connection, m_parser->get());
    if (answer.next == HeaderAnswer::Next::ValidateToken)
        return ValidateToken(std::move(answer.token), answer.loopback);
    Proceed(std::move(answer));
}

void http_session::ValidateToken(std::string token, bool loopback) {
    auto validate = [session = lib::ClientHold(shared_from_this()), token = std::move(token), loopback] {
        std::string error;
        TokenGrant grant;
        const bool valid = ConnectionSecurity::Get()->ValidateToken(error, grant, token);
        boost::asio::post(session->m_executor, [self = session.get(), loopback, valid, error = std::move(error),
                                                grant = std::move(grant)] {
            self->m_connection->Working(false);
            self->Proceed(CheckValidatedToken(self->m_connection, self->m_parser->get(), self->m_sessionNumber, loopback,
                                              valid, error, grant));
        });
    };
    // A request whose token is being checked is in progress: its connection is at work
    // meanwhile. Without a pool (a program that runs none) the check runs here.
    m_connection->Working(true);
    if (!lib::TaskManager::Post(std::make_shared<lib::JobWrapper>(validate, "ValidateToken"))) validate();
}

void http_session::Proceed(HeaderAnswer&& answer) {
    if (answer.next == HeaderAnswer::Next::Answer) return AnswerFinally(std::move(answer.answer));
    if (RefusedToMakeRoom()) return;
    read_body();
}

void http_session::read_body() {
    // A request without a body is whole with its header: no read, and no trip through
    // the scheduler that a read of nothing would take.
    if (m_parser->is_done()) return on_read({}, 0);
    m_parser->body_limit(m_connection->GetRequestBodyLimit(m_parser->get()));
    // A client that waits to be asked for its body is asked now, after the answers before.
    if (auto proceed = ContinueAnswer(m_parser->get())) queue_write(std::move(*proceed), {});
    // The body counts against the memory budget as it arrives (RequestParser).
    boost::beast::http::async_read(
        m_stream, m_buffer, *m_parser,
        boost::beast::bind_front_handler(&http_session::on_read, shared_from_this()));
}

void http_session::on_read(boost::beast::error_code ec, std::size_t bytes) {
    m_connection->CountRead(bytes);
    // A chunked body that grows past the limit.
    if (ec == boost::beast::http::error::body_limit)
        return AnswerFinally(BodyTooLarge(m_parser->get(), m_connection->GetRequestBodyLimit(m_parser->get())));
    if (ec == RequestParser::kNoMemoryForBody) {
        FixedString<128> name;
        const auto announced = m_parser->content_length();
        ClientFaults::Current()->m_noMemoryForBody.Occurred(
            "[%s] %zu bytes of %s", GetDebugNameForStream(name, m_remoteEndpoint), m_parser->get().body().size(),
            announced ? std::to_string(*announced).c_str() : "a chunked body");
        m_bodyShare.Cover(0);
        return AnswerFinally(NoMemoryForBody(m_parser->get()));
    }
    if (ec) return LogClosing("the request's body was not read", ec);

    m_connection->RequestCompleted();
    if (RefusedToMakeRoom()) return;
    if (!RoomForAnswer()) return RefuseAnswer(NoMemoryForAnswer(m_parser->get()));
    Request request = m_parser->release();
    const bool changesState = ChangesState(request);
    // Read once: where the request is answered, and its answer, both need it.
    TargetJsonRpc jsonRpc = ReadTargetJsonRpc(*m_connection, request);
    const AnswerPlace place = m_connection->WhereToAnswer(request, jsonRpc);
    if (place.onPool) return AnswerOnPool(std::move(request), std::move(jsonRpc), changesState, place);
    Answered(AnswerRequest(m_connection, std::move(request), jsonRpc, place.hold.get()), changesState);
}

void http_session::AnswerOnPool(Request&& request, TargetJsonRpc&& jsonRpc, bool changesState,
                                const AnswerPlace& place) {
    m_answering = true;
    m_connection->Working(true);
    struct Held {
        Request request;
        TargetJsonRpc jsonRpc;
        std::shared_ptr<AnswerHold> hold;
    };
    auto held = std::make_shared<Held>(Held{std::move(request), std::move(jsonRpc), place.hold});
    auto answer = [session = lib::ClientHold(shared_from_this()), held, changesState] {
        // Nothing is built or sent for a client that left, nor once the service stops:
        // the work ends between two of its steps and the connection closes.
        const lib::ClientWork work(session->m_peerWatch.LeftFlag());
        if (lib::ClientWork::Abandoned()) return session->Abort();
        // Its connection makes room for another since it was read: it is not run.
        auto answered = std::make_shared<SessionAnswer>(
            session->m_retire.load()
                ? ClosingToMakeRoom(held->request)
                : AnswerRequest(session->m_connection, std::move(held->request), held->jsonRpc, held->hold.get()));
        if (lib::ClientWork::Abandoned()) return session->Abort();
        // The hold goes once the answer is on its way.
        boost::asio::post(session->m_executor, [self = session.get(), answered, changesState,
                                                hold = std::move(held->hold)] {
            self->m_answering = false;
            self->m_connection->Working(false);
            self->m_peerWatch.Stop();
            // The requests it sent before it left are not run.
            if (self->PeerLeft()) self->m_peerWatch.SetLeft();
            // The request's deadline may have passed while its answer was built: the
            // answer has one of its own.
            boost::beast::get_lowest_layer(self->m_stream).expires_after(self->m_timing.request);
            self->Answered(std::move(*answered), changesState);
        });
    };
    WatchPeer();
    // Without a pool (a program that runs none, or one shutting down) it is answered here.
    if (!lib::TaskManager::Post(std::make_shared<lib::JobWrapper>(answer, "HTTP answer"), place.lane,
                                m_peerWatch.LeftFlag(), place.mayGiveTurn))
        answer();
}

void http_session::WatchPeer() {
    FixedString<128> name;
    m_peerWatch.Start(weak_from_this(), GetDebugNameForStream(name, m_remoteEndpoint), [this] { return PeerLeft(); });
}

bool http_session::PeerLeft() {
    return m_peerWatch.Look(boost::beast::get_lowest_layer(m_stream).socket().native_handle(), false);
}

void http_session::Answered(SessionAnswer&& answer, bool changesState) {
    m_bodyShare.Cover(0);
    if (answer.upgrade) {
        {
            std::lock_guard lock(m_writeMutex);
            if (m_writing || !m_writeQueue.empty()) {
                m_pendingUpgrade = std::move(answer.upgrade);
                return;
            }
        }
        return HandOver(std::move(*answer.upgrade));
    }
    if (answer.noMemory) return RefuseAnswer(std::move(answer));
    // The last answer on a connection that makes room: the client hears that it closes.
    if (m_retire.load()) answer.response.keep_alive(false);
    CompressResponse(answer.response, answer.acceptEncoding, answer.memory.get());
    // After an answer that closes the connection nothing more is read.
    const bool keepAlive = answer.response.keep_alive();
    // An answer to a request that changed something is sent whatever the budget says:
    // refused, its client would repeat what was done.
    if (!Enqueue(answer.response, !changesState, answer.memory.get()))
        return RefuseAnswer(NoMemoryForAnswer(answer.response));
    do_write();
    std::size_t unwritten;
    {
        std::lock_guard lock(m_writeMutex);
        unwritten = m_writeQueue.size() + (m_writing ? 1 : 0);
    }
    // A client that sent its next request already (pipelining) has it read at once. One
    // that waits for this answer sends nothing before it has it, so its next request is
    // read when the answer is out, which spares a wake-up per request.
    if (m_peerWatch.Left() || !keepAlive)
        EndWhenWritten();
    else if (unwritten >= kMaxUnwrittenAnswers || (unwritten > 0 && m_buffer.size() == 0))
        m_readPaused = true;
    else
        do_read();
}

// A client whose answers wait unread past their free part (it reads slowly, or not at
// all) has another built only while the budget has room for a free part more: otherwise
// it is refused before its answer is built.
bool http_session::RoomForAnswer() {
    std::lock_guard lock(m_writeMutex);
    if (m_unwrittenBytes <= kFreeBufferBytes) return true;
    const MemoryBudget& budget = MemoryBudget::Process();
    if (m_connection->m_isLoopback) return budget.Taken() + kFreeBufferBytes <= budget.Limit();
    return budget.Taken() + kFreeBufferBytes <= budget.Limit() &&
           budget.TakenByOtherComputers() + kFreeBufferBytes <= budget.LimitForOtherComputers();
}

void http_session::RefuseAnswer(SessionAnswer&& refusal) {
    m_bodyShare.Cover(0);
    std::size_t unwritten;
    {
        std::lock_guard lock(m_writeMutex);
        unwritten = m_unwrittenBytes;
    }
    FixedString<128> name;
    ClientFaults::Current()->m_noMemoryForAnswer.Occurred("[%s] %zu bytes unwritten",
                                                         GetDebugNameForStream(name, m_remoteEndpoint), unwritten);
    AnswerFinally(std::move(refusal));
}

void http_session::AnswerFinally(SessionAnswer&& answer) {
    // The body (if any) stays unread, but for what the linger reads away at the end.
    m_unreadBody = UnreadBody();
    // What was read of it goes now, not after the linger: counted or not, it is no
    // longer needed.
    if (m_parser) std::string().swap(m_parser->get().body());
    m_bodyShare.Cover(0);
    queue_write(std::move(answer.response), answer.acceptEncoding);
}

std::size_t http_session::UnreadBody() {
    if (!m_parser || !m_parser->is_header_done() || m_parser->is_done()) return 0;
    std::uint64_t left = kLingerMostBody;
    if (!m_parser->chunked()) {
        const auto announced = m_parser->content_length_remaining();
        if (!announced) return 0;
        left = std::min<std::uint64_t>(*announced, kLingerMostBody);
    }
    return static_cast<std::size_t>(left);
}

void http_session::Abort() {
    // However the session is ended (an eviction, a withdrawn token, the memory cap), its
    // work stops as for a client that left: at once, not when the socket is next looked at.
    m_peerWatch.SetLeft();
    boost::asio::dispatch(m_executor, [self = shared_from_this()] {
        // Handed over meanwhile: the end reached the WebSocket session as it took the
        // connection (SocketConnectionInterface::Init).
        if (self->m_handedOver) return;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(self->m_stream).socket().close(ignored);
    });
}

void http_session::Retire() {
    m_retire.store(true);
    boost::asio::dispatch(m_executor, [self = shared_from_this()] { self->Retiring(); });
}

void http_session::Retiring() {
    // Handed over meanwhile: the WebSocket session makes room (SocketConnectionInterface::Init).
    if (m_handedOver) return;
    // What is under way goes on: each of its steps looks at m_retire.
    if (m_idle) CloseWhenQuiet();
}

void http_session::CloseWhenQuiet() {
    if (m_closingQuietly) return;
    const auto idle = std::chrono::steady_clock::now() - m_idleSince;
    auto& socket = boost::beast::get_lowest_layer(m_stream).socket();
    int waiting = 0;
    // A request whose bytes came is read and answered; the socket closes under none. The
    // pending read may have taken bytes off the socket already, its handler not yet run
    // here: it is cancelled, and its handler closes only when nothing came.
    if (idle >= kIdleBeforeClose && ::ioctl(socket.native_handle(), FIONREAD, &waiting) == 0 && waiting == 0) {
        m_closingQuietly = true;
        boost::beast::get_lowest_layer(m_stream).cancel();
        return;
    }
    if (!m_quietClose) m_quietClose.emplace(m_executor);
    m_quietClose->expires_after(std::max<std::chrono::steady_clock::duration>(kIdleBeforeClose - idle,
                                                                              std::chrono::milliseconds(10)));
    // The wait does not keep the session: one that ends sooner goes at once.
    m_quietClose->async_wait([weak = weak_from_this()](boost::beast::error_code ec) {
        const auto self = weak.lock();
        if (!ec && self && self->m_idle) self->CloseWhenQuiet();
    });
}

bool http_session::RefusedToMakeRoom() {
    if (!m_retire.load()) return false;
    AnswerFinally(ClosingToMakeRoom(m_parser->get()));
    return true;
}

void http_session::queue_write(Response&& response, std::string_view acceptEncoding) {
    CompressResponse(response, acceptEncoding);
    Enqueue(response, false);
    do_write();
}

namespace {

// What an answer holds until it is written: its body (all the room of its text) and its
// fields.
std::size_t HeldBytes(const Response& response) {
    std::size_t bytes = response.body().capacity();
    for (const auto& field : response) bytes += field.name_string().size() + field.value().size() + 4;
    return bytes;
}

}  // namespace

bool http_session::Enqueue(Response& response, bool budgeted, BudgetShare* built) {
    const std::size_t bytes = HeldBytes(response);
    std::lock_guard lock(m_writeMutex);
    // What the answer took while it was built stays taken, as the unwritten answers'.
    if (!budgeted)
        m_replyShare.CoverAnywayTakingOver(built, m_unwrittenBytes + bytes);
    else if (!m_replyShare.CoverTakingOver(built, m_unwrittenBytes + bytes))
        return false;
    m_unwrittenBytes += bytes;
    m_writeQueue.emplace_back(std::move(response));
    return true;
}

void http_session::do_write() {
    std::lock_guard lock(m_writeMutex);
    if (m_writing || m_writeQueue.empty()) return;
    m_writing = true;
    m_current.emplace(std::move(m_writeQueue.front()));
    m_writeQueue.pop_front();
    m_currentBytes = HeldBytes(*m_current);
    const bool keepAlive = m_current->keep_alive();
    try {
        boost::beast::http::async_write(
            m_stream, *m_current,
            boost::beast::bind_front_handler(&http_session::on_write, shared_from_this(), keepAlive));
    } catch (const std::exception& e) {
        m_writing = false;
        FixedString<128> name;
        ClientFaults::Current()->m_answerNotWritten.Occurred("[%s] %s", GetDebugNameForStream(name, m_remoteEndpoint),
                                                            e.what());
    }
}

void http_session::on_write(bool keepAlive, boost::beast::error_code ec, std::size_t bytes) {
    std::size_t queued;
    {
        std::lock_guard lock(m_writeMutex);
        m_writing = false;
        m_current.reset();
        // The memory of the answer went with it.
        m_unwrittenBytes -= std::exchange(m_currentBytes, 0);
        m_replyShare.Cover(m_unwrittenBytes);
        queued = m_writeQueue.size();
    }
    m_connection->CountWritten(bytes);
    if (ec) return LogClosing("an answer was not written", ec);
    if (!keepAlive) return do_eof();
    if (queued == 0 && m_pendingUpgrade) {
        Request request = std::move(*m_pendingUpgrade);
        m_pendingUpgrade.reset();
        return HandOver(std::move(request));
    }
    if (queued == 0 && m_endAfterWrites) return do_eof();
    // While an answer is built on the pool, the next request waits its turn.
    if (m_readPaused && !m_answering && (queued == 0 || (queued < kMaxUnwrittenAnswers && m_buffer.size() > 0))) {
        m_readPaused = false;
        do_read();
    }
    do_write();
}

void http_session::HandOver(Request&& request) {
    if (const char* refusal = CheckWebSocketSubProtocol(request)) {
        Response response = CreateStandardHeader(request, refusal, boost::beast::http::status::bad_request);
        response.keep_alive(false);
        response.prepare_payload();
        return queue_write(std::move(response), {});
    }
    // Ended before it was handed over: the socket closes with this session.
    if (m_peerWatch.Left()) return;
    // Read on a connection that makes room: the upgrade is not made.
    if (m_retire.load()) return AnswerFinally(ClosingToMakeRoom(request));
    // From here the WebSocket session owns the connection; this session only ends. Once
    // its handshake is written, the WebSocket waits for its first text, which the client
    // may have sent already: what was read past the upgrade request is the WebSocket's.
    m_connection->WaitingForRequest();
    m_stream.Unread(m_buffer.data());
    m_buffer.consume(m_buffer.size());
    m_handedOver = true;
    make_websocket_session(std::move(m_stream), std::move(request), std::move(m_connection), m_timing);
}

void http_session::do_eof() {
    // One deadline for the whole end, the close_notify's write and the linger.
    m_lingerUntil = std::chrono::steady_clock::now() + kLingerMost;
    boost::beast::get_lowest_layer(m_stream).expires_after(kLingerQuiet);
    if (!m_stream.IsTls()) return EndSending({});
    m_stream.AsyncSendCloseNotify(boost::beast::bind_front_handler(&http_session::EndSending, shared_from_this()));
}

void http_session::EndSending(boost::beast::error_code ec) {
    // The socket is closed already (an abort, the deadline) or the peer is gone.
    if (ec) return;
    boost::beast::tcp_stream& tcp = m_stream.next_layer();
    tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    // A socket closed with bytes unread resets the connection, and a reset can destroy
    // the answer before the client read it: what the client still sends is read away for
    // a moment, from TCP itself under TLS, whose records are no longer read.
    m_buffer.clear();
    Linger(0);
}

void http_session::Linger(std::size_t dropped) {
    if (dropped > m_unreadBody + m_unreadBody / 32 + kLingerBeyondBody) return;
    const auto left = m_lingerUntil - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    boost::beast::get_lowest_layer(m_stream).expires_after(
        std::min<std::chrono::steady_clock::duration>(kLingerQuiet, left));
    m_stream.next_layer().async_read_some(
        m_buffer.prepare(kLingerChunk), [self = shared_from_this(), dropped](boost::beast::error_code ec, std::size_t bytes) {
            if (ec) return;
            self->Linger(dropped + bytes);
        });
}

void http_session::EndWhenWritten() {
    {
        std::lock_guard lock(m_writeMutex);
        // Answers to requests that came before the end are still sent.
        if (m_writing || !m_writeQueue.empty()) {
            m_endAfterWrites = true;
            return;
        }
    }
    do_eof();
}

}  // namespace qdrm::http::ssl
