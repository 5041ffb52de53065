#pragma once
// The application side of one client connection: the network sessions hand it requests,
// and it pushes notifications, switches the session's time-out and closes the connection
// through the bindings that Init makes. Always owned by shared pointers; the session
// that serves it holds one for its lifetime.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "qdrmhttp/server/AnswerHold.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmhttp/server/Ending.h"
#include "qdrmhttp/server/JsonRpcTarget.h"
#include "qdrmhttp/server/Message.h"
#include "qdrmhttp/server/TokenGrant.h"
#include "qdrmlib/json/ValueReference.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::http {

class AdmissionTicket;
class Query;

namespace ssl {
class socket_session_interface;
}

// Where the answer to a request is built.
struct AnswerPlace {
    // On the job pool, as building it may wait on something slow (a hub's serial link):
    // then no set of clients can hold every network thread. Otherwise at once, on the
    // network thread.
    bool onPool = false;
    // The lane of the pool it waits in (lib::TaskManager::Post), named after the one hub it
    // waits on, so that one hub's requests never hold the whole pool; empty for the pool's
    // own queue.
    std::string lane;
    // Building it may give its turn among the lanes between its steps (a script or a
    // batch: lib::ClientWork::GiveTurn).
    bool mayGiveTurn = false;
    // What the decision took for the answer (AnswerHold.h); null when nothing.
    std::shared_ptr<AnswerHold> hold = nullptr;
};

class SocketConnectionInterface : public CommonApiInterface,
                                  public std::enable_shared_from_this<SocketConnectionInterface> {
public:
    using Registry = std::map<boost::asio::ip::tcp::endpoint, std::weak_ptr<SocketConnectionInterface>>;

    SocketConnectionInterface(const boost::asio::ip::tcp::endpoint& remote, bool isSsl);
    // Leaves the server's registry.
    ~SocketConnectionInterface() override;
    SocketConnectionInterface(const SocketConnectionInterface&) = delete;
    SocketConnectionInterface& operator=(const SocketConnectionInterface&) = delete;

    // Binds `session` (when the connection takes WebSockets: its notifications, time-out
    // switch and close) and enters `self` in the server's registry under the peer. A
    // session that takes the connection over (a WebSocket after an upgrade) binds it again:
    // an end that came meanwhile (End) reaches it here.
    void Init(const std::shared_ptr<SocketConnectionInterface>& self,
              const std::shared_ptr<ssl::socket_session_interface>& session);
    // The scopes a validated token granted, in place of any earlier grant; from then on
    // scopes are enforced.
    void SetAuthorisedConnection(const std::set<JWTScopeType>& scopes, bool authorised);
    // As above, with the token's issuer and the end of its grant.
    void SetAuthorisedConnection(const TokenGrant& grant);
    // The organisation and the end of the last grant (empty and 0 without one).
    std::string GetGrantOrganisation() const;
    std::int64_t GetGrantValidUntil() const;
    void CloseConnection();
    // Ends the connection, whatever its session and whoever ends it (Ending.h). The end
    // holds for every session that serves the connection from then on: one that reaches
    // a session while it hands the connection over to another is passed to that one.
    void End(Ending how);
    // Ends the connection at once: its right to it was withdrawn.
    void Revoke() { End(Ending::AtOnce); }
    // The server's count of this connection, held while the connection lives: once Init
    // bound the session, it ends the connection when another needs its room. Before Init.
    void HoldAdmission(std::shared_ptr<AdmissionTicket> ticket);
    // The connection waits for its next request with nothing under way: it is idle.
    void WaitingForRequest() noexcept;
    // The first bytes of the next request or message came, or were read ahead: a request is
    // under way from now, though its session may have read all that came of it.
    void RequestBegan() noexcept;
    // A request's header came: the request is under way until the connection waits again.
    void RequestUnderWay() noexcept;
    // A whole request (or JSON text) came: it is under way, and the connection not idle.
    void RequestCompleted() noexcept;
    // A request is being answered on the job pool (true), or its answer is back (false):
    // the connection is at work meanwhile.
    void Working(bool working) noexcept;
    // The largest request body the connection reads for a request with this header;
    // larger ones are answered 413. A route that takes uploads may allow more.
    virtual std::size_t GetRequestBodyLimit(const Request& header) const;
    // Why a request that its header shows the connection may not make (its route needs a
    // scope the token lacks) is refused before its body is read; empty when it may.
    virtual std::string RefusalBeforeBody(const Request& header) const {
        static_cast<void>(header);
        return {};
    }
    // A copy of the registry of open connections.
    static Registry GetAllConnections();

    // The built-in routes that every service answers before its own; true when one did.
    bool OnInternalHttpApiRequest(Response& response, const std::shared_ptr<Request>& request);
    // The opening of every built-in HTML page, and its end.
    static std::string GetHtmlHeader();
    static std::string GetHtmlFooter();

    const char* GetLoggingName() const override { return m_loggingName.c_str(); }
    boost::asio::ip::address GetRemoteEndpointAddress() override;
    void PostNotification(const rapidjson::Value& document) override;
    void PostNotificationText(const std::string& text) override;
    bool HasAuthorisedScope(const JWTScopeType& scope, bool force) const override;
    void SetTimeoutEnabled(bool enabled) override;
    void Subscribed(bool subscribed) override;
    void UpdateInactivityTimeoutTimer() override {}
    void SetRemoteDebugName(std::string_view) override {}

    // An HTTP request that no built-in route served; false means not handled.
    virtual bool OnHttpApiRequest(Response& response, const std::shared_ptr<Request>& request) = 0;
    virtual bool AreWebSocketsSupported() const { return false; }
    // The raw path (before any "?") is one of this connection's routes, which may hold
    // "{" and "[" in their segments and named arguments without being JSON-RPC.
    virtual bool IsRoutePath(std::string_view path) const {
        static_cast<void>(path);
        return false;
    }
    // One JSON-RPC text; false means not handled.
    virtual bool OnWebSocketRequest(json::DocumentCreatorReference reply, json::ConstValueReference request) {
        static_cast<void>(reply);
        static_cast<void>(request);
        return false;
    }
    virtual void OnWebSocketNotification(json::ConstValueReference) {}
    // Where the request, or the JSON-RPC text, is answered: on the job pool (in a lane) when
    // answering may wait on something slow (a hub's serial link), so that no set of clients
    // can hold every network thread. A connection has one answer out on the pool at a time,
    // and its answers keep their order. The place's hold is kept until the answer is sent,
    // and is the building thread's (AnswerHold::Current) while the answer is built.
    // `jsonRpc`: the JSON-RPC text of the request's target.
    virtual AnswerPlace WhereToAnswer(const Request& request, const TargetJsonRpc& jsonRpc) const {
        static_cast<void>(request);
        static_cast<void>(jsonRpc);
        return {};
    }
    virtual AnswerPlace WhereToAnswerText(const rapidjson::Value& text) const {
        static_cast<void>(text);
        return {};
    }
    // The session has ended.
    virtual void OnConnectionClosed() {}

    const boost::asio::ip::tcp::endpoint& GetRemoteEndpoint() const noexcept { return m_remoteEndpoint; }
    const char* GetConnectionType() const noexcept { return m_connectionType.load(); }
    // Bytes read from the peer: this connection's count and the server's.
    void CountRead(std::uint64_t bytes) noexcept;
    // Bytes written to the peer, likewise; the connection is not idle.
    void CountWritten(std::uint64_t bytes) noexcept;

    FixedString<24> m_loggingName;
    const boost::asio::ip::tcp::endpoint m_remoteEndpoint;
    const bool m_isLoopback;
    const bool m_isSsl;
    std::atomic<bool> m_jwtAuthorised{false};
    std::atomic<std::uint64_t> m_totalRead{0};
    std::atomic<std::uint64_t> m_totalWrote{0};

private:
    bool OnInternalHttpApiRequest_styles_css(Response& response, const Request& request);
    // The organisations that may issue tokens, and the server certificate; the verb
    // dispatchers return false for a verb their route does not serve.
    bool OnInternalHttpApiRequest_api_v1_auth(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_api_v1_certificate(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_api_v1_certificates(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_POST_api_v1_auth(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_GET_api_v1_auth(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_DELETE_api_v1_auth(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_POST_api_v1_certificate(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_DELETE_api_v1_certificate(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_GET_api_v1_certificates(Response& response, const Query& query);
    // The configuration page: the form over the registered options, and its submission.
    bool OnInternalHttpApiRequest_config(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_GET_config(Response& response, const Query& query);
    bool OnInternalHttpApiRequest_POST_config(Response& response, const Query& query);
    // Changing the server's security, or reading who may issue tokens, takes a client
    // on this machine or a token granting the administration scope; otherwise `response`
    // becomes the refusal.
    bool MayManageSecurity(Response& response, const Request& request) const;

    // Guards the bindings and the scopes: bindings change on the session's strand while
    // notifications and closes arrive from any thread.
    mutable std::mutex m_mutex;
    std::function<void(const std::string&)> m_notificationHandler;
    std::function<void()> m_shutdownHandler;
    std::function<void(bool)> m_timeoutEnabledHandler;
    // The session that serves the connection now, and how the service ended the
    // connection (nothing while it did not).
    std::weak_ptr<ssl::socket_session_interface> m_session;
    std::optional<Ending> m_ending;
    std::set<JWTScopeType> m_authorisedScopes;
    std::string m_grantOrganisation;
    std::int64_t m_grantValidUntil = 0;
    std::atomic<const char*> m_connectionType{nullptr};
    // Whether the connection's session can deliver notifications (not an HTTP one), and
    // whether its client asked for them: only both make it a subscription.
    std::atomic<bool> m_delivers{false};
    std::atomic<bool> m_subscribed{false};
    std::shared_ptr<AdmissionTicket> m_admission;
};

}  // namespace qdrm::http
