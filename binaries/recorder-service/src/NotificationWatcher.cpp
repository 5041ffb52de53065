#include "qdrmrecorder/NotificationWatcher.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/server/JsonTextFramer.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/RepeatedFault.h"
#include "qdrmlib/ThreadBits.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmrecorder/JsonRpcRequest.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm {

namespace {

constexpr const char* kNotificationsSection = "recorder.notifications";
namespace asio = boost::asio;
using asio::ip::tcp;

}  // namespace

// Everything of the connection lives on the watcher's own thread: the socket is only
// ever touched there, the reconnect timer included.
class NotificationWatcher::Connection {
public:
    Connection(NotificationWatcher& owner, std::uint16_t apiPort, std::chrono::milliseconds reconnectDelay,
               std::size_t maxPendingText)
        : m_owner(owner), m_apiPort(apiPort), m_reconnectDelay(reconnectDelay), m_maxPendingText(maxPendingText) {}

    void Start() {
        m_thread.Start([this] { RunIOThread(); });
        asio::post(m_io, [this] { Connect(); });
    }

    void Stop() {
        if (m_shuttingDown.exchange(true)) return;
        asio::post(m_io, [this] {
            m_timer.cancel();
            Close();
        });
        m_work.reset();
        m_thread.Stop();
    }

    bool OnReceived(std::string_view bytes) {
        m_framer->Append(bytes);
        for (;;) {
            rapidjson::Document message;
            const http::JsonTextFramer::Outcome outcome = m_framer->Next(message);
            if (outcome == http::JsonTextFramer::Outcome::NeedMore) break;
            if (outcome == http::JsonTextFramer::Outcome::Broken) {
                // A head that can never parse would hold up every later text: it goes, up
                // to where the next object may start.
                m_brokenTexts.Occurred("[%s] %s", m_name.c_str(), json::GetRapidJsonParseErrorString(m_framer->Error()));
                const std::string_view pending = m_framer->Pending();
                const std::size_t next = pending.find('{', 1);
                const std::string rest(next == std::string_view::npos ? std::string_view() : pending.substr(next));
                m_framer.emplace(true);
                m_framer->Append(rest);
                continue;
            }
            // JSON leaves C1 controls and DEL of a device's strings as they are.
            QDRM_LOG_DEBUG(kNotificationsSection, "[%s] Received: %s", m_name.c_str(),
                           PrintableText(json::ToString(message, false)).c_str());
            if (!m_answered && AnswersOwnRequest(message)) {
                // The service is there: only now is the connection's fault over.
                m_answered = true;
                m_unanswered = 0;
                m_fault.Cleared();
            }
            m_owner.OnNotificationReceived(json::ConstValueReference(message));
        }
        if (m_framer->Pending().size() <= m_maxPendingText) return true;
        m_longTexts.Occurred("[%s] longer than %zu bytes", m_name.c_str(), m_maxPendingText);
        m_framer.emplace(true);
        return false;
    }

private:
    void RunIOThread() {
        while (!m_shuttingDown) {
            try {
                m_io.run();
                return;
            } catch (const std::exception& e) {
                QDRM_LOG_ERROR("Exception in recorder's NotificationWatcher : %s", e.what());
            }
        }
    }

    void Close() {
        boost::system::error_code ignored;
        if (m_socket.is_open()) m_socket.close(ignored);
        m_framer.emplace(true);
    }

    void Connect() {
        if (m_shuttingDown) return;
        Close();
        ++m_owner.m_attempts;
        boost::system::error_code ec;
        m_socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_apiPort), ec);
        if (ec) {
            // Refused: nothing listens, and trying again costs nothing.
            m_fault.Occurred("[%s] %s", m_name.c_str(), ec.message().c_str());
            Reconnect(m_reconnectDelay);
            return;
        }
        const tcp::endpoint local = m_socket.local_endpoint(ec);
        m_name = local.address().to_string() + ":" + std::to_string(local.port());
        ++m_owner.m_connections;
        m_answered = false;
        m_firstRequestId = m_requestId;
        if (!ec) SendRequest("qdrm_apiversion", {true, "Recorder::NotificationWatcher"}, ec);
        if (!ec)
            SendRequest("qdrm_notifications",
                        {"usb-device-attached", "usb-device-detached", "rfid-received", "rfid-removed",
                         "certificate-changed"},
                        ec);
        if (ec) {
            m_fault.Occurred("[%s] %s", m_name.c_str(), ec.message().c_str());
            Reconnect(UnansweredDelay());
            return;
        }
        // The fault, if any, lasts until the service answers (OnReceived).
        DoRead();
    }

    // A reply, with a result or an error, to one of this connection's two requests.
    bool AnswersOwnRequest(const rapidjson::Document& message) const {
        if (!message.IsObject() || (!message.HasMember("result") && !message.HasMember("error"))) return false;
        const auto id = message.FindMember("id");
        return id != message.MemberEnd() && id->value.IsUint() &&
               static_cast<std::uint32_t>(id->value.GetUint() - m_firstRequestId) < 2;
    }

    // A peer that takes the connection and closes it unanswered would be reconnected to
    // ten times a second for ever: each such close doubles the wait, up to the limit.
    std::chrono::milliseconds UnansweredDelay() {
        const unsigned doublings = std::min(m_unanswered++, 16u);
        const std::chrono::milliseconds grown = m_reconnectDelay * (std::int64_t{1} << doublings);
        return std::max(m_reconnectDelay, std::min(grown, kMaxReconnectDelay));
    }

    // The service tells a raw JSON client by its first byte; requests follow each other
    // with nothing between them.
    void SendRequest(std::string_view method, std::initializer_list<JsonRpcArgument> params,
                     boost::system::error_code& ec) {
        rapidjson::Document document;
        MakeJsonRpcRequest(document, m_requestId++, method, params);
        const std::string request = json::ToString(document, false);
        QDRM_LOG_DEBUG(kNotificationsSection, "MakeRequest: %s", request.c_str());
        asio::write(m_socket, asio::buffer(request), ec);
    }

    void Reconnect(std::chrono::milliseconds delay) {
        Close();
        if (m_shuttingDown) return;
        m_owner.m_reconnectWait = delay.count();
        m_timer.expires_after(delay);
        m_timer.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) Connect();
        });
    }

    void DoRead() {
        m_socket.async_read_some(asio::buffer(m_buffer), [this](const boost::system::error_code& ec, std::size_t n) {
            if (m_shuttingDown) return;
            if (ec) {
                // Closed unanswered, the same fault goes on; after an answer, a new one starts.
                m_fault.Occurred("[%s] %s", m_name.c_str(), ec.message().c_str());
                Reconnect(m_answered ? m_reconnectDelay : UnansweredDelay());
                return;
            }
            if (!OnReceived(std::string_view(m_buffer.data(), n))) {
                Reconnect(m_reconnectDelay);
                return;
            }
            DoRead();
        });
    }

    NotificationWatcher& m_owner;
    const std::uint16_t m_apiPort;
    const std::chrono::milliseconds m_reconnectDelay;
    const std::size_t m_maxPendingText;
    asio::io_context m_io{1};
    // Keeps the thread waiting in the loop while no connection is up.
    asio::executor_work_guard<asio::io_context::executor_type> m_work{m_io.get_executor()};
    tcp::socket m_socket{m_io};
    asio::steady_timer m_timer{m_io};
    std::array<char, 8192> m_buffer{};
    std::optional<http::JsonTextFramer> m_framer{std::in_place, true};
    std::string m_name;
    // Never reset: a later connection's requests go on counting.
    std::atomic<std::uint32_t> m_requestId{0};
    // This connection's first request, and whether the service answered one of them.
    std::uint32_t m_firstRequestId = 0;
    bool m_answered = false;
    // Connections closed unanswered since the last answer.
    unsigned m_unanswered = 0;
    std::atomic<bool> m_shuttingDown{false};
    // With the service down every connection fails, ten times a second.
    lib::RepeatedFault m_fault{"NotificationWatcher::InitialiseApiNotification"};
    // What the service sends is told of one episode at a time, however often it comes.
    lib::RepeatedFault m_brokenTexts = lib::RepeatedFault::CausedFromOutside(
        "NotificationWatcher: dropping texts that are no JSON", lib::logger::level::Warn);
    lib::RepeatedFault m_longTexts = lib::RepeatedFault::CausedFromOutside(
        "NotificationWatcher: a text too long; reconnecting", lib::logger::level::Error);
    lib::ThreadBits m_thread{"NotificationWatcher"};
};

NotificationWatcher::NotificationWatcher(std::shared_ptr<RecorderDB> database, std::uint16_t apiPort,
                                         std::chrono::milliseconds reconnectDelay, std::size_t maxPendingText)
    : m_database(std::move(database)),
      m_connection(std::make_unique<Connection>(*this, apiPort, reconnectDelay, maxPendingText)) {}

NotificationWatcher::~NotificationWatcher() { Shutdown(); }

void NotificationWatcher::InitialiseApiNotification() { m_connection->Start(); }

void NotificationWatcher::Shutdown() { m_connection->Stop(); }

bool NotificationWatcher::OnReceived(std::string_view bytes) { return m_connection->OnReceived(bytes); }

void NotificationWatcher::OnNotificationReceived(json::ConstValueReference message) {
    const rapidjson::Value& value = *message;
    // Replies to the watcher's own requests carry an id.
    if (!value.IsObject() || value.HasMember("id")) return;
    const auto method = value.FindMember("method");
    const auto params = value.FindMember("params");
    if (method == value.MemberEnd() || !method->value.IsString() || params == value.MemberEnd() ||
        params->value.IsNull())
        return;
    const std::string_view name(method->value.GetString(), method->value.GetStringLength());
    // Stamped and queued: this thread never waits for the database.
    if (name == "usb-device-attached") {
        m_database->QueueDeviceEvent("usb-device-attached", json::ConstValueReference(params->value));
    } else if (name == "usb-device-detached") {
        m_database->QueueDeviceEvent("usb-device-detached", json::ConstValueReference(params->value));
    } else if (name == "rfid-received" || name == "rfid-removed") {
        if (!params->value.IsString()) return;
        m_database->QueueCardEvent(name == "rfid-received" ? "rfid-received" : "rfid-removed",
                                   std::string_view(params->value.GetString(), params->value.GetStringLength()));
    } else if (name == "certificate-changed") {
        http::JsonConnectionCertificate::m_onCertificateChanged.Notify(params->value.IsTrue());
    }
}

}  // namespace qdrm
