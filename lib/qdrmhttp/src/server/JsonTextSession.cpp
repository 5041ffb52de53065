#include "JsonTextSession.h"

#include <exception>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmlib/Log.h"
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
                                     bool webSocket)
    : m_connection(std::move(connection)),
      m_remoteEndpoint(remote),
      m_sessionNumber(sessionNumber),
      m_framer(webSocket),
      m_webSocket(webSocket) {
    GetDebugNameForStream(m_loggingName, remote);
}

void json_text_session::Post(const std::string& text) { Post(std::string(text)); }

void json_text_session::Post(std::string&& text) {
    bool wasEmpty = false;
    std::size_t overflow = 0;
    {
        std::lock_guard lock(m_writeMutex);
        // After a failed write nothing reaches the peer any more.
        if (m_writeFailed) return;
        // One text alone always goes, however long.
        if (!m_writeQueue.empty() && m_queuedBytes + text.size() > kMaxQueuedBytes) {
            overflow = m_writeQueue.size() + 1;
            m_writeFailed = true;
            m_writeQueue.clear();
            m_queuedBytes = 0;
        } else {
            wasEmpty = m_writeQueue.empty();
            m_queuedBytes += text.size();
            m_writeQueue.push_back(std::move(text));
        }
    }
    if (overflow > 0) {
        QDRM_LOG_WARN("[%s] Closing the connection: the client reads nothing and %zu texts wait for it",
                      m_loggingName.c_str(), overflow);
        boost::asio::dispatch(get_executor(), [self = shared_from_this()] { self->abort(); });
        return;
    }
    // The stream is only touched on its strand.
    if (wasEmpty) boost::asio::dispatch(get_executor(), [self = shared_from_this()] { self->do_write(); });
}

void json_text_session::do_write() {
    {
        std::lock_guard lock(m_writeMutex);
        if (m_writing || m_writeFailed || m_writeQueue.empty()) return;
        m_writing = true;
        m_current = std::move(m_writeQueue.front());
        m_writeQueue.pop_front();
        m_queuedBytes -= m_current.size();
    }
    start_write(m_current);
}

void json_text_session::on_write(boost::beast::error_code ec, std::size_t bytes) {
    SocketConnection::m_globalTotalWrote.fetch_add(bytes, std::memory_order_relaxed);
    m_connection->m_totalWrote.fetch_add(bytes, std::memory_order_relaxed);
    bool tellClosed;
    {
        std::lock_guard lock(m_writeMutex);
        m_writing = false;
        m_current.clear();
        if (ec) m_writeFailed = true;
        tellClosed = ec || (m_endWhenWritten && m_writeQueue.empty());
        if (tellClosed) m_endWhenWritten = false;
    }
    if (tellClosed) return m_connection->OnConnectionClosed();
    do_write();
}

void json_text_session::EndWhenWritten() {
    {
        std::lock_guard lock(m_writeMutex);
        if (m_writing || !m_writeQueue.empty()) {
            m_endWhenWritten = true;
            return;
        }
    }
    m_connection->OnConnectionClosed();
}

void json_text_session::Received(std::string_view bytes) {
    SocketConnection::m_globalTotalRead.fetch_add(bytes.size(), std::memory_order_relaxed);
    m_connection->m_totalRead.fetch_add(bytes.size(), std::memory_order_relaxed);
    m_framer.Append(bytes);
    HandleText();
}

void json_text_session::HandleText() {
    // Request texts may hold what their senders keep to themselves: logged only when
    // asked for, and with secrets hidden.
    auto* logger = lib::logger::default_logger();
    const bool logTexts = logger && logger->IsEnabled(lib::logger::level::Debug, kSection);
    if (logTexts && !m_webSocket)
        QDRM_LOG_DEBUG(kSection, "[%s] Request: %s", m_loggingName.c_str(), RedactSecrets(m_framer.Pending()).c_str());
    rapidjson::Document request;
    const JsonTextFramer::Outcome outcome = m_framer.Next(request);
    if (logTexts && m_webSocket)
        QDRM_LOG_DEBUG(kSection, "[%s][%u] Request: %s", m_loggingName.c_str(), m_sessionNumber,
                       RedactSecrets(json::ToString(request, false)).c_str());

    switch (outcome) {
        case JsonTextFramer::Outcome::Text: {
            std::string reply = BuildReply(request);
            if (logTexts && m_webSocket)
                QDRM_LOG_DEBUG(kSection, "[%s][%u] Response: %s", m_loggingName.c_str(), m_sessionNumber,
                               RedactSecrets(reply).c_str());
            else if (logTexts)
                QDRM_LOG_DEBUG(kSection, "[%s] Response: %s", m_loggingName.c_str(), RedactSecrets(reply).c_str());
            Post(std::move(reply));
            // The next text waits its turn on the strand, so that many texts in one piece
            // neither nest calls nor hold up other work.
            if (m_framer.Pending().empty())
                do_read();
            else
                boost::asio::post(get_executor(), [self = shared_from_this()] { self->HandleText(); });
            return;
        }
        case JsonTextFramer::Outcome::NeedMore:
            do_read();
            return;
        case JsonTextFramer::Outcome::Broken:
            QDRM_LOG_WARN("[%s] JSON parse error: %s\n%s", m_loggingName.c_str(),
                          json::GetRapidJsonParseErrorString(m_framer.Error()),
                          RedactSecrets(m_framer.Pending()).c_str());
            on_broken();
            return;
    }
}

std::string json_text_session::BuildReply(const rapidjson::Value& request) {
    json::DocumentCreator reply;
    try {
        if (!m_connection->OnWebSocketRequest(json::DocumentCreatorReference(reply), json::ConstValueReference(request)))
            SetError(reply.GetDocument(), request, -32601, "Message not handled");
    } catch (const std::exception& e) {
        SetError(reply.GetDocument(), request, -32603, *e.what() ? e.what() : nullptr);
    }
    try {
        return json::ToString(reply.GetDocument(), false);
    } catch (const std::exception& e) {
        // Only a reply nested too deeply to write (an "id" copied from the request) lands here.
        json::DocumentCreator fallback;
        SetError(fallback.GetDocument(), rapidjson::Value(), -32603, e.what());
        return json::ToString(fallback.GetDocument(), false);
    }
}

}  // namespace qdrm::http::ssl
