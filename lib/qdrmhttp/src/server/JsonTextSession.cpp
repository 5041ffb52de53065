#include "JsonTextSession.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "ClientFaults.h"
#include "qdrmhttp/jsonrpc/JsonRpcApiErrorCodes.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/Job.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::http::ssl {

namespace {

constexpr const char* kSection = "lib.socket";

// Turns the reply into a JSON-RPC error, keeping what the connection wrote besides.
void SetError(rapidjson::Document& reply, const rapidjson::Value& request, int code, const char* message) {
    if (!reply.IsObject()) reply.SetObject();
    json::ValueReference root(reply, reply);
    root["jsonrpc"] = "2.0";
    // A text without an "id" (or no object at all) is answered with a null one.
    json::ValueReference id = root["id"];
    if (request.IsObject() && request.HasMember("id"))
        id = json::ConstValueReference(request["id"]);
    else
        id.GetValue().SetNull();
    json::ValueReference error = root["error"];
    error.GetValue().SetObject();
    error["code"] = code;
    if (message)
        error["message"] = message;
    else
        error["message"].GetValue().SetNull();
}

}  // namespace

json_text_session::json_text_session(std::shared_ptr<SocketConnectionInterface> connection,
                                     const boost::asio::ip::tcp::endpoint& remote, std::uint32_t sessionNumber,
                                     bool webSocket, const boost::asio::any_io_executor& executor, SessionTiming timing)
    : m_connection(std::move(connection)),
      m_remoteEndpoint(remote),
      m_sessionNumber(sessionNumber),
      m_timing(timing),
      m_textShare(ClaimantOf(remote.address())),
      m_framer(webSocket, JsonTextFramer::kMaxTextLength, &m_textShare),
      m_webSocket(webSocket),
      m_replyShare(ClaimantOf(remote.address())),
      m_writeDeadline(executor),
      m_peerWatch(executor, webSocket ? PeerWatch::Fin::Left : PeerWatch::Fin::MayStillRead) {
    GetDebugNameForStream(m_loggingName, remote);
}

void json_text_session::Post(const std::string& text) { Post(std::string(text)); }

void json_text_session::Post(std::string&& text) { Queue(std::move(text), nullptr); }

void json_text_session::Queue(std::string&& text, BudgetShare* built) {
    bool wasEmpty;
    std::size_t overflow = 0;
    bool overBudget = false;
    {
        std::lock_guard lock(m_writeMutex);
        // After a failed write nothing reaches the peer any more.
        if (m_writeFailed) return;
        const std::size_t unwritten = m_queuedBytes + m_current.size() + text.size();
        // What a reply took while it was built stays taken, as the unwritten texts'.
        overBudget = m_queuedBytes + text.size() <= m_timing.maxQueuedBytes &&
                     !m_replyShare.CoverTakingOver(built, unwritten);
        if (overBudget || m_queuedBytes + text.size() > m_timing.maxQueuedBytes) {
            overflow = m_queuedBytes + text.size();
            m_writeFailed = true;
            m_writeQueue.clear();
            m_queuedBytes = 0;
            m_replyShare.Cover(m_current.size());
        }
        wasEmpty = m_writeQueue.empty();
        if (!overflow) {
            m_queuedBytes += text.size();
            m_writeQueue.push_back(std::move(text));
        }
    }
    if (overflow) {
        const auto faults = ClientFaults::Current();
        (overBudget ? faults->m_noMemoryForTexts : faults->m_textsUnread)
            .Occurred("[%s] %zu bytes", m_loggingName.c_str(), overflow);
        return Abort();
    }
    // The stream is only touched on its strand.
    if (wasEmpty) boost::asio::dispatch(get_executor(), [self = shared_from_this()] { self->do_write(); });
}

void json_text_session::Abort() {
    // However the session is ended (an eviction, a withdrawn token, the memory cap), its
    // work stops as for a client that left: at once, not when the socket is next looked at.
    m_peerWatch.SetLeft();
    boost::asio::dispatch(get_executor(), [self = shared_from_this()] { self->close_socket(); });
}

void json_text_session::Retire() {
    boost::asio::dispatch(get_executor(), [self = shared_from_this()] {
        if (std::exchange(self->m_retiring, true)) return;
        // A reply being built is queued first (Answered).
        if (!self->m_answering) self->close_to_make_room();
    });
}

std::size_t json_text_session::Unwritten() {
    std::lock_guard lock(m_writeMutex);
    return m_writeQueue.size() + (m_writing ? 1 : 0);
}

void json_text_session::Opened() {
    m_open = true;
    do_write();
}

void json_text_session::do_write() {
    // A notification queued from another thread during the handshake waits for its end.
    if (!m_open) return;
    {
        std::lock_guard lock(m_writeMutex);
        if (m_writing || m_writeFailed || m_writeQueue.empty()) return;
        m_writing = true;
        m_current = std::move(m_writeQueue.front());
        m_writeQueue.pop_front();
        m_queuedBytes -= m_current.size();
    }
    // A peer that reads nothing holds the write for ever: it is cut off.
    m_writeStarted = std::chrono::steady_clock::now();
    m_writeHasDeadline = write_deadline_enabled();
    m_inWrite = true;
    if (m_writeHasDeadline && !m_deadlineWaiting) WaitForWrite(m_timing.socketWrite);
    start_write(m_current);
}

void json_text_session::WaitForWrite(std::chrono::steady_clock::duration wait) {
    m_deadlineWaiting = true;
    m_writeDeadline.expires_after(wait);
    // The wait does not keep the session: one that ends sooner goes at once.
    m_writeDeadline.async_wait([weak = std::weak_ptr<json_text_session>(shared_from_this())](boost::beast::error_code ec) {
        const auto self = weak.lock();
        if (!self) return;
        self->m_deadlineWaiting = false;
        if (ec || !self->m_inWrite || !self->m_writeHasDeadline) return;
        const auto elapsed = std::chrono::steady_clock::now() - self->m_writeStarted;
        const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->m_timing.socketWrite);
        if (elapsed < limit) return self->WaitForWrite(limit - elapsed);
        QDRM_LOG_DEBUG(kSection, "[%s] Closing the connection: the peer reads nothing", self->m_loggingName.c_str());
        self->PeerGone();
        self->close_socket();
    });
}

void json_text_session::on_write(boost::beast::error_code ec, std::size_t bytes) {
    m_inWrite = false;
    m_connection->CountWritten(bytes);
    bool tellClosed, finished;
    std::size_t unwritten;
    {
        std::lock_guard lock(m_writeMutex);
        m_writing = false;
        // The memory of a large text goes with it.
        std::string().swap(m_current);
        m_replyShare.Cover(m_queuedBytes);
        if (ec) m_writeFailed = true;
        tellClosed = ec || (m_endWhenWritten && m_writeQueue.empty());
        if (tellClosed) m_endWhenWritten = false;
        finished = !ec && m_readEnded && m_writeQueue.empty();
        unwritten = m_writeQueue.size();
    }
    if (ec) QDRM_LOG_DEBUG(kSection, "[%s] Closing the connection: a text was not written (%s)", m_loggingName.c_str(),
                           ec.message().c_str());
    if (tellClosed) m_connection->OnConnectionClosed();
    if (ec) return;
    if (finished) return on_finished();
    if (m_readPaused && !m_answering && unwritten < kMaxUnwrittenAnswers) {
        m_readPaused = false;
        Continue();
    }
    do_write();
}

void json_text_session::EndWhenWritten() {
    m_readEnded = true;
    {
        std::lock_guard lock(m_writeMutex);
        if (m_writing || !m_writeQueue.empty()) {
            m_endWhenWritten = true;
            return;
        }
    }
    m_connection->OnConnectionClosed();
    on_finished();
}

void json_text_session::Received(std::string_view bytes) {
    m_connection->CountRead(bytes.size());
    // The first bytes of the next text: it is under way, though they may be all that came.
    if (!bytes.empty() && m_framer.Pending().empty()) m_connection->RequestBegan();
    m_framer.Append(bytes);
    HandleText();
}

void json_text_session::Continue() {
    // The next text waits its turn on the strand, so that many texts in one piece
    // neither nest calls nor hold up other work.
    if (m_framer.Pending().empty()) {
        m_connection->WaitingForRequest();
        do_read();
        return;
    }
    // The next text came with the last, in part or whole.
    m_connection->RequestBegan();
    boost::asio::post(get_executor(), [self = shared_from_this()] { self->HandleText(); });
}

void json_text_session::HandleText() {
    // Closing to make room: nothing more is answered.
    if (m_retiring) return;
    rapidjson::Document request;
    const JsonTextFramer::Outcome outcome = m_framer.Next(request);
    // Request texts may hold what their senders keep to themselves: logged only when
    // asked for, with secrets hidden, and once each (a text that grows over many reads
    // is not logged at every read).
    auto* logger = lib::logger::default_logger();
    const bool logTexts = logger && logger->IsEnabled(lib::logger::level::Debug, kSection);
    if (logTexts && outcome == JsonTextFramer::Outcome::Text) {
        const std::string text = QuotedForLog(json::ToString(request, false));
        if (m_webSocket)
            QDRM_LOG_DEBUG(kSection, "[%s][%u] Request: %s", m_loggingName.c_str(), m_sessionNumber, text.c_str());
        else
            QDRM_LOG_DEBUG(kSection, "[%s] Request: %s", m_loggingName.c_str(), text.c_str());
    }

    switch (outcome) {
        case JsonTextFramer::Outcome::Text: {
            on_text();
            m_connection->RequestCompleted();
            const AnswerPlace place = m_connection->WhereToAnswerText(request);
            if (place.onPool) return AnswerOnPool(std::move(request), logTexts, place);
            BudgetShare memory(ClaimantOf(m_remoteEndpoint.address()));
            return Answered(BuildReply(request, memory, place.hold.get()), logTexts, &memory);
        }
        case JsonTextFramer::Outcome::NeedMore:
            do_read();
            return;
        case JsonTextFramer::Outcome::Broken:
            // Where it broke, and how it begins: the whole text may be megabytes.
            ClientFaults::Current()->m_brokenText.Occurred(
                "[%s] at byte %zu of %zu: %s: %s", m_loggingName.c_str(), m_framer.ErrorOffset(),
                m_framer.Pending().size(), json::GetRapidJsonParseErrorString(m_framer.Error()),
                QuotedForLog(m_framer.Pending()).c_str());
            // A text that is sound but for its depth hit a limit of ours: its sender is told,
            // as for one too long.
            if (m_framer.Error() == json::kParseErrorTooDeep) {
                char message[96];
                std::snprintf(message, sizeof message, "The request is nested deeper than %u levels",
                              json::kMaxDepth);
                json::DocumentCreator reply;
                SetError(reply.GetDocument(), rapidjson::Value(), -32700, message);
                Post(json::ToString(reply.GetDocument(), false));
            }
            break;
        case JsonTextFramer::Outcome::TooLong:
        case JsonTextFramer::Outcome::OverBudget: {
            char message[96];
            if (outcome == JsonTextFramer::Outcome::TooLong) {
                ClientFaults::Current()->m_longText.Occurred("[%s] longer than %zu bytes", m_loggingName.c_str(),
                                                            m_framer.MaxTextLength());
                std::snprintf(message, sizeof message, "The request is longer than %zu bytes",
                              m_framer.MaxTextLength());
            } else {
                ClientFaults::Current()->m_noMemoryForText.Occurred("[%s]", m_loggingName.c_str());
                std::snprintf(message, sizeof message, "The service has no memory to spare for the request");
            }
            json::DocumentCreator reply;
            SetError(reply.GetDocument(), rapidjson::Value(), outcome == JsonTextFramer::Outcome::TooLong ? -32600 : -32603,
                     message);
            Post(json::ToString(reply.GetDocument(), false));
            break;
        }
    }
    m_readEnded = true;
    on_broken(outcome);
    if (Unwritten() == 0) on_finished();
}

void json_text_session::AnswerOnPool(rapidjson::Document&& request, bool logTexts, const AnswerPlace& place) {
    m_answering = true;
    m_connection->Working(true);
    auto held = std::make_shared<rapidjson::Document>(std::move(request));
    auto answer = [session = lib::ClientHold(shared_from_this()), held, logTexts, hold = place.hold]() mutable {
        // Nothing is built or sent for a client that left, nor once the service stops:
        // the work ends between two of its steps and the connection closes.
        const lib::ClientWork work(session->m_peerWatch.LeftFlag());
        if (lib::ClientWork::Abandoned()) return session->Abort();
        auto memory = std::make_shared<BudgetShare>(ClaimantOf(session->m_remoteEndpoint.address()));
        auto reply = std::make_shared<std::string>(session->BuildReply(*held, *memory, hold.get()));
        if (lib::ClientWork::Abandoned()) return session->Abort();
        // The hold goes once the answer is on its way.
        boost::asio::post(session->get_executor(), [self = session.get(), reply, memory, logTexts,
                                                    hold = std::move(hold)] {
            self->m_answering = false;
            self->m_connection->Working(false);
            self->m_peerWatch.Stop();
            // The texts it sent before it left are not answered.
            if (self->PeerLeft()) return self->close_socket();
            self->Answered(std::move(*reply), logTexts, memory.get());
        });
    };
    m_peerWatch.Start(weak_from_this(), m_loggingName.c_str(), [this] { return PeerLeft(); });
    on_answering();
    // Without a pool (a program that runs none, or one shutting down) it is answered here.
    if (!lib::TaskManager::Post(std::make_shared<lib::JobWrapper>(answer, "JSON-RPC answer"), place.lane,
                                m_peerWatch.LeftFlag(), place.mayGiveTurn))
        answer();
}

bool json_text_session::PeerLeft() {
    {
        // A write that failed reached no peer.
        std::lock_guard lock(m_writeMutex);
        if (m_writeFailed) m_peerWatch.SetLeft();
    }
    return m_peerWatch.Look(native_socket(), !m_inWrite);
}

void json_text_session::Answered(std::string&& reply, bool logTexts, BudgetShare* memory) {
    if (logTexts && m_webSocket)
        QDRM_LOG_DEBUG(kSection, "[%s][%u] Response: %s", m_loggingName.c_str(), m_sessionNumber,
                       QuotedForLog(reply).c_str());
    else if (logTexts)
        QDRM_LOG_DEBUG(kSection, "[%s] Response: %s", m_loggingName.c_str(), QuotedForLog(reply).c_str());
    Queue(std::move(reply), memory);
    if (m_retiring) return close_to_make_room();
    if (Unwritten() >= kMaxUnwrittenAnswers)
        m_readPaused = true;
    else
        Continue();
}

std::string json_text_session::BuildReply(const rapidjson::Value& request, BudgetShare& memory, AnswerHold* hold) {
    const BuildingAnswer building(memory);
    const AnswerHold::Building held(hold);
    std::string text;
    {
        json::DocumentCreator reply;
        try {
            if (!m_connection->OnWebSocketRequest(json::DocumentCreatorReference(reply),
                                                  json::ConstValueReference(request)))
                SetError(reply.GetDocument(), request, -32601, "Message not handled");
        } catch (const std::exception& e) {
            SetError(reply.GetDocument(), request, -32603, *e.what() ? e.what() : nullptr);
        }
        try {
            // The text is made beside the replies, which go once it is, and only once the
            // budget has room for it.
            text = AnswerText(reply.GetDocument(), false);
        } catch (const json::NoRoomForText& refused) {
            ClientFaults::Current()->m_noMemoryForAnswer.Occurred("[%s] a reply of %zu bytes", m_loggingName.c_str(),
                                                                 refused.Length());
            json::DocumentCreator refusal;
            SetError(refusal.GetDocument(), request,
                     static_cast<int>(JsonRpcApiErrorCodes::NoMemoryToSpare), kNoMemoryForAnswer);
            text = json::ToString(refusal.GetDocument(), false);
        } catch (const std::exception& e) {
            // Only a reply nested too deeply to write (an "id" copied from the request) lands here.
            json::DocumentCreator fallback;
            SetError(fallback.GetDocument(), rapidjson::Value(), -32603, e.what());
            text = json::ToString(fallback.GetDocument(), false);
        }
    }
    memory.CoverAnyway(text.capacity());
    return text;
}

}  // namespace qdrm::http::ssl
