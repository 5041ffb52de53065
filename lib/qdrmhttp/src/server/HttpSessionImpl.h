#pragma once
// The definitions of http_session; included by the two session kinds, which
// instantiate it once each.
#include <algorithm>
#include <limits>

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "HttpSession.h"
#include "qdrmhttp/server/ConnectionSecurity.h"
#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmlib/Job.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::http::ssl {

template <class Derived>
http_session<Derived>::http_session(boost::beast::flat_buffer&& buffer,
                                    std::shared_ptr<SocketConnectionInterface> connection,
                                    const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing)
    : m_buffer(std::move(buffer)), m_timing(timing), m_connection(std::move(connection)), m_remoteEndpoint(remote) {}

template <class Derived>
http_session<Derived>::~http_session() {
    if (!m_connection) return;
    SocketConnection::RemoveConnection(m_connection.get());
    m_connection->OnConnectionClosed();
}

template <class Derived>
void http_session<Derived>::do_read() {
    m_parser.emplace();
    m_parser->header_limit(8192);
    // The body's limit is set once the header told which applies.
    m_parser->body_limit(boost::none);
    // One deadline for the whole request, header, token check and body.
    boost::beast::get_lowest_layer(derived().stream()).expires_after(m_timing.request);
    boost::beast::http::async_read_header(
        derived().stream(), m_buffer, *m_parser,
        boost::beast::bind_front_handler(&http_session::on_header, derived().shared_from_this()));
}

template <class Derived>
void http_session<Derived>::on_header(boost::beast::error_code ec, std::size_t bytes) {
    SocketConnection::m_globalTotalRead.fetch_add(bytes, std::memory_order_relaxed);
    m_connection->m_totalRead.fetch_add(bytes, std::memory_order_relaxed);
    if (ec == boost::beast::http::error::end_of_stream) return EndWhenWritten();
    // Time-outs, oversized headers and broken requests end the session without a word.
    if (ec) return;
    HeaderAnswer answer = CheckRequestHeader(m_connection, m_parser->get());
    if (answer.next == HeaderAnswer::Next::ValidateToken)
        return ValidateToken(std::move(answer.token), answer.loopback);
    Proceed(std::move(answer));
}

template <class Derived>
void http_session<Derived>::ValidateToken(std::string token, bool loopback) {
    auto self = derived().shared_from_this();
    auto validate = [self, token = std::move(token), loopback] {
        std::string error;
        TokenGrant grant;
        const bool valid = ConnectionSecurity::Get()->ValidateToken(error, grant, token);
        boost::asio::post(self->stream().get_executor(), [self, loopback, valid, error = std::move(error),
                                                          grant = std::move(grant)] {
            self->Proceed(CheckValidatedToken(self->m_connection, self->m_parser->get(), self->m_sessionNumber, loopback,
                                              valid, error, grant));
        });
    };
    // Without a pool (a program that runs none) the check runs here.
    if (!lib::TaskManager::Post(std::make_shared<lib::JobWrapper>(validate, "ValidateToken"))) validate();
}

template <class Derived>
void http_session<Derived>::Proceed(HeaderAnswer&& answer) {
    if (answer.next == HeaderAnswer::Next::Answer) return AnswerFinally(std::move(answer.answer));
    read_body();
}

template <class Derived>
void http_session<Derived>::read_body() {
    // A request without a body is whole with its header: no read, and no trip through
    // the scheduler that a read of nothing would take.
    if (m_parser->is_done()) return on_read({}, 0);
    const std::size_t limit = m_connection->GetRequestBodyLimit(m_parser->get());
    m_parser->body_limit(limit);
    // A body holds what it announces; a chunked one may grow to the limit.
    const auto announced = m_parser->content_length();
    if (!m_bodyShare.Cover(announced ? std::min<std::uint64_t>(*announced, limit) : limit)) {
        FixedString<128> name;
        QDRM_LOG_WARN("[%s] Refused a request: no memory to spare for a body of up to %zu bytes",
                      GetDebugNameForStream(name, m_remoteEndpoint), static_cast<std::size_t>(announced.value_or(limit)));
        return AnswerFinally(NoMemoryForBody(m_parser->get()));
    }
    boost::beast::http::async_read(
        derived().stream(), m_buffer, *m_parser,
        boost::beast::bind_front_handler(&http_session::on_read, derived().shared_from_this()));
}

template <class Derived>
void http_session<Derived>::on_read(boost::beast::error_code ec, std::size_t bytes) {
    SocketConnection::m_globalTotalRead.fetch_add(bytes, std::memory_order_relaxed);
    m_connection->m_totalRead.fetch_add(bytes, std::memory_order_relaxed);
    // A chunked body that grows past the limit.
    if (ec == boost::beast::http::error::body_limit)
        return AnswerFinally(BodyTooLarge(m_parser->get(), m_connection->GetRequestBodyLimit(m_parser->get())));
    if (ec) return;

    SessionAnswer answer = AnswerRequest(m_connection, m_parser->release());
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
    queue_write(std::move(answer.response), answer.acceptEncoding);
    std::size_t unwritten;
    {
        std::lock_guard lock(m_writeMutex);
        unwritten = m_writeQueue.size() + (m_writing ? 1 : 0);
    }
    // A client that sent its next request already (pipelining) has it read at once. One
    // that waits for this answer sends nothing before it has it, so its next request is
    // read when the answer is out, which spares a wake-up per request.
    if (unwritten >= kMaxUnwrittenAnswers || (unwritten > 0 && m_buffer.size() == 0))
        m_readPaused = true;
    else
        do_read();
}

template <class Derived>
void http_session<Derived>::AnswerFinally(SessionAnswer&& answer) {
    // The body (if any) stays unread.
    queue_write(std::move(answer.response), answer.acceptEncoding);
}

template <class Derived>
void http_session<Derived>::Abort() {
    boost::asio::dispatch(derived().stream().get_executor(), [self = derived().shared_from_this()] {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(self->stream()).socket().close(ignored);
    });
}

template <class Derived>
void http_session<Derived>::queue_write(Response&& response, std::string_view acceptEncoding) {
    CompressResponse(response, acceptEncoding);
    {
        std::lock_guard lock(m_writeMutex);
        m_writeQueue.emplace_back(std::move(response));
    }
    do_write();
}

template <class Derived>
void http_session<Derived>::do_write() {
    std::lock_guard lock(m_writeMutex);
    if (m_writing || m_writeQueue.empty()) return;
    m_writing = true;
    m_current.emplace(std::move(m_writeQueue.front()));
    m_writeQueue.pop_front();
    const bool keepAlive = m_current->keep_alive();
    try {
        boost::beast::http::async_write(
            derived().stream(), *m_current,
            boost::beast::bind_front_handler(&http_session::on_write, derived().shared_from_this(), keepAlive));
    } catch (const std::exception& e) {
        m_writing = false;
        FixedString<128> name;
        QDRM_LOG_ERROR("Exception trying to write to %s - %s", GetDebugNameForStream(name, m_remoteEndpoint), e.what());
    }
}

template <class Derived>
void http_session<Derived>::on_write(bool keepAlive, boost::beast::error_code ec, std::size_t bytes) {
    std::size_t queued;
    {
        std::lock_guard lock(m_writeMutex);
        m_writing = false;
        m_current.reset();
        queued = m_writeQueue.size();
    }
    SocketConnection::m_globalTotalWrote.fetch_add(bytes, std::memory_order_relaxed);
    m_connection->m_totalWrote.fetch_add(bytes, std::memory_order_relaxed);
    if (ec) return;
    if (!keepAlive) return derived().do_eof();
    if (queued == 0 && m_pendingUpgrade) {
        Request request = std::move(*m_pendingUpgrade);
        m_pendingUpgrade.reset();
        return HandOver(std::move(request));
    }
    if (queued == 0 && m_endAfterWrites) return derived().do_eof();
    if (m_readPaused && (queued == 0 || (queued < kMaxUnwrittenAnswers && m_buffer.size() > 0))) {
        m_readPaused = false;
        do_read();
    }
    do_write();
}

template <class Derived>
void http_session<Derived>::HandOver(Request&& request) {
    // From here the WebSocket session owns the connection; this session only ends.
    derived().hand_over(std::move(request), std::move(m_connection));
}

template <class Derived>
void http_session<Derived>::EndWhenWritten() {
    {
        std::lock_guard lock(m_writeMutex);
        // Answers to requests that came before the end are still sent.
        if (m_writing || !m_writeQueue.empty()) {
            m_endAfterWrites = true;
            return;
        }
    }
    derived().do_eof();
}

}  // namespace qdrm::http::ssl
