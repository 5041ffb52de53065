/*
 * Keeps what is known of one client connection, its grant, subscription and admission ticket,
 * apart from the session that does the network work. Init binds a session, and binds another when
 * the connection is handed over; the session is held weakly, and calls reach it through handlers.
 * The ticket has to be held before Init, which gives it the means to end the connection. m_mutex
 * guards the session, the handlers, the ending and the grant, and calls into a session are made
 * after it is released. A registry shared by all connections holds them weakly until their
 * destructors remove them.
 */
#include "qdrmhttp/server/SocketConnectionInterface.h"

#include <cstdio>
#include <exception>

#include "qdrmhttp/server/ConnectionAdmission.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketSessionInterface.h"
#include "qdrmhttp/uri/Loopback.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::http {

namespace {

constexpr const char* kSection = "lib.socket";

// Calls `method` on the session while it exists; the binding never keeps it alive.
template <typename Method>
auto BindToSession(const std::shared_ptr<ssl::socket_session_interface>& session, Method method) {
    // The generic arguments let one helper fill handlers that take nothing, a flag or a text. A
    // call made after the session is gone does nothing and reports nothing.
    return [weak = std::weak_ptr<ssl::socket_session_interface>(session), method](auto&&... args) {
        if (auto alive = weak.lock()) method(*alive, std::forward<decltype(args)>(args)...);
    };
}

}  // namespace

SocketConnectionInterface::SocketConnectionInterface(const boost::asio::ip::tcp::endpoint& remote, bool isSsl)
    : m_remoteEndpoint(remote), m_isLoopback(IsLoopbackAddress(remote.address())), m_isSsl(isSsl) {
    boost::system::error_code ec;
    const std::string address = remote.address().to_string(ec);
    char text[96];
    std::snprintf(text, sizeof text, "%s:%hu", address.c_str(), remote.port());
    m_loggingName = std::string_view(text);
}

// Takes the registry's mutex through RemoveConnection, so the last reference to a connection must
// not be released while that mutex is held. The weak entry has expired by now and is removed as a
// dead one; a newer connection stored under the same endpoint stays.
SocketConnectionInterface::~SocketConnectionInterface() {
    try {
        SocketConnection::RemoveConnection(this);
    } catch (...) {
        std::terminate();
    }
}

namespace {

void EndSession(ssl::socket_session_interface& session, Ending how) {
    if (how == Ending::AtOnce)
        session.Abort();
    else
        session.Retire();
}

}  // namespace

// Runs for each session that takes the connection over. Registration comes late, so that whoever
// finds the connection in the registry finds its handlers already set.
void SocketConnectionInterface::Init(const std::shared_ptr<SocketConnectionInterface>& self,
                                     const std::shared_ptr<ssl::socket_session_interface>& session) {
    std::optional<Ending> ended;
    {
        std::lock_guard lock(m_mutex);
        m_session = session;
        // Read under the same lock that stores the session, so an ending that arrives meanwhile is
        // seen either here or by End, and cannot fall between the two.
        ended = m_ending;
    }
    // Once the session can be ended: a connection picked to make room before is ended now.
    if (m_admission)
        m_admission->SetEnd([weak = weak_from_this()](Ending how) {
            // Weak because the connection itself holds the ticket: a strong pointer in the
            // ticket's callback would keep both alive for good.
            if (auto self = weak.lock()) self->End(how);
        });
    // A client that asked for notifications over HTTP holds a subscription once its
    // connection became a WebSocket, and not before.
    m_delivers.store(session->DeliversNotifications());
    if (m_admission) m_admission->Subscribed(m_delivers.load() && m_subscribed.load());
    // Without WebSocket support no handlers are set here, and closing, timeouts and notifications
    // then only log a warning.
    if (AreWebSocketsSupported()) {
        std::lock_guard lock(m_mutex);
        m_notificationHandler = BindToSession(
            session, [](ssl::socket_session_interface& s, const std::string& text) { s.Post(text); });
        m_timeoutEnabledHandler =
            BindToSession(session, [](ssl::socket_session_interface& s, bool enabled) { s.SetTimeoutEnabled(enabled); });
        m_shutdownHandler = BindToSession(session, [](ssl::socket_session_interface& s) { s.CloseConnection(); });
        m_connectionType.store(session->GetConnectionType());
    }
    {
        std::lock_guard lock(SocketConnection::m_mutexAllConnections);
        SocketConnection::m_AllConnections[m_remoteEndpoint] = self;
    }
    // Ended while the session before handed the connection over: this one ends instead.
    if (ended) EndSession(*session, *ended);
}

void SocketConnectionInterface::SetAuthorisedConnection(const std::set<JWTScopeType>& scopes, bool authorised) {
    std::lock_guard lock(m_mutex);
    // Each token brings its own grant: what an earlier token granted goes.
    m_authorisedScopes = scopes;
    // An organisation left over from an earlier token would let its removal end a connection that
    // no longer rests on it.
    m_grantOrganisation.clear();
    m_grantValidUntil = 0;
    // Set while the lock is held: a reader that sees the new flag must still wait for the lock,
    // and then finds the scopes that belong to it.
    m_jwtAuthorised.store(authorised);
    if (m_admission) m_admission->Authenticated(authorised);
}

void SocketConnectionInterface::SetAuthorisedConnection(const TokenGrant& grant) {
    std::lock_guard lock(m_mutex);
    m_authorisedScopes = grant.scopes;
    m_grantOrganisation = grant.organisation;
    m_grantValidUntil = grant.validUntil;
    m_jwtAuthorised.store(true);
    // The ticket learns the organisation too, so that SocketConnection can withdraw it from the
    // admission when the organisation is removed.
    if (m_admission) m_admission->Authenticated(true, grant.organisation, grant.validUntil);
}

std::string SocketConnectionInterface::GetGrantOrganisation() const {
    std::lock_guard lock(m_mutex);
    return m_grantOrganisation;
}

std::int64_t SocketConnectionInterface::GetGrantValidUntil() const {
    std::lock_guard lock(m_mutex);
    return m_grantValidUntil;
}

void SocketConnectionInterface::End(Ending how) {
    std::shared_ptr<ssl::socket_session_interface> session;
    Ending ending;
    {
        // With the binding: a session that takes the connection over after this finds
        // the end in Init, one bound before is the one ended here.
        std::lock_guard lock(m_mutex);
        // The ending only gets stricter. AtOnce replaces a gentler one, but a request to make room
        // that follows AtOnce leaves it, and the session is then aborted again rather than
        // retired.
        if (!m_ending || how == Ending::AtOnce) m_ending = how;
        ending = *m_ending;
        session = m_session.lock();
    }
    QDRM_LOG_DEBUG(kSection, "[%s] %s", GetLoggingName(),
                   ending == Ending::AtOnce ? "Access withdrawn: closing" : "Closing to make room");
    if (session) EndSession(*session, ending);
}

// Call it before Init and before other threads use the connection: m_admission is read without a
// lock throughout.
void SocketConnectionInterface::HoldAdmission(std::shared_ptr<AdmissionTicket> ticket) {
    m_admission = std::move(ticket);
}

void SocketConnectionInterface::WaitingForRequest() noexcept {
    if (m_admission) m_admission->Waiting(true);
}

void SocketConnectionInterface::RequestBegan() noexcept {
    if (m_admission) m_admission->Began();
}

void SocketConnectionInterface::RequestUnderWay() noexcept {
    if (m_admission) m_admission->Waiting(false);
}

// A finished request does not make the connection waiting again; that takes a call of
// WaitingForRequest.
void SocketConnectionInterface::RequestCompleted() noexcept {
    if (m_admission) m_admission->Waiting(false);
}

// Subscribing and becoming able to deliver can happen in either order. Here and in Init one flag
// is stored and both are reported together: a subscription made over plain HTTP reports false now,
// and true once Init binds a session that delivers.
void SocketConnectionInterface::Subscribed(bool subscribed) {
    m_subscribed.store(subscribed);
    if (m_admission) m_admission->Subscribed(subscribed && m_delivers.load());
}

void SocketConnectionInterface::Working(bool working) noexcept {
    if (m_admission) m_admission->Working(working);
}

std::size_t SocketConnectionInterface::GetRequestBodyLimit(const Request&) const { return kMaxRequestBodyLength; }

// The handler is copied under the lock and run outside it, as the session may call back into
// methods that take m_mutex. SocketConnection::Shutdown calls this while holding the registry's
// mutex, so the handler must not take that one.
void SocketConnectionInterface::CloseConnection() {
    QDRM_LOG_DEBUG(kSection, "SocketConnectionInterface::CloseConnection()");
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_shutdownHandler;
    }
    if (!handler) {
        QDRM_LOG_WARN("SocketConnectionInterface::CloseConnection() - No shutdown handler set");
        return;
    }
    handler();
}

void SocketConnectionInterface::SetTimeoutEnabled(bool enabled) {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_timeoutEnabledHandler;
    }
    if (!handler) {
        QDRM_LOG_WARN("SocketConnectionInterface::SetTimeoutEnabled() - No timeout enabled handler set");
        return;
    }
    handler(enabled);
}

void SocketConnectionInterface::PostNotification(const rapidjson::Value& document) {
    PostNotificationText(json::ToString(document, false));
}

void SocketConnectionInterface::PostNotificationText(const std::string& text) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_notificationHandler;
    }
    if (!handler) {
        QDRM_LOG_WARN("[%s] PostNotification() - No notification handler set", GetLoggingName());
        return;
    }
    QDRM_LOG_DEBUG(kSection, "[%s] PostNotification : %s", GetLoggingName(), QuotedForLog(text).c_str());
    handler(text);
}

// A scope without a name is open to all. Without force, a connection not marked as authorised by a
// token passes as well, so only routes that insist on a grant pass force. With force, the stored
// scopes alone decide.
bool SocketConnectionInterface::HasAuthorisedScope(const JWTScopeType& scope, bool force) const {
    if (scope.m_name.empty()) return true;
    if (!m_jwtAuthorised.load() && !force) return true;
    std::lock_guard lock(m_mutex);
    return m_authorisedScopes.count(scope) != 0;
}

boost::asio::ip::address SocketConnectionInterface::GetRemoteEndpointAddress() { return m_remoteEndpoint.address(); }

// Returns a copy, so callers can walk it and lock its weak entries without holding the mutex.
// Entries may expire meanwhile.
SocketConnectionInterface::Registry SocketConnectionInterface::GetAllConnections() {
    std::lock_guard lock(SocketConnection::m_mutexAllConnections);
    return SocketConnection::m_AllConnections;
}

void SocketConnectionInterface::CountRead(std::uint64_t bytes) noexcept {
    SocketConnection::m_globalTotalRead.Add(bytes);
    // Relaxed order is enough: the total is a plain count, and no other data is published through
    // it.
    m_totalRead.fetch_add(bytes, std::memory_order_relaxed);
}

void SocketConnectionInterface::CountWritten(std::uint64_t bytes) noexcept {
    SocketConnection::m_globalTotalWrote.Add(bytes);
    m_totalWrote.fetch_add(bytes, std::memory_order_relaxed);
    // Only written bytes count as activity for the admission; CountRead does not report to it.
    if (m_admission) m_admission->Active();
}

}  // namespace qdrm::http
