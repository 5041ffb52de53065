#pragma once
// The API service's object for one client connection: it runs the client's JSON-RPC
// texts (over HTTP, WebSocket or a raw stream), answers other HTTP requests, counts the
// client as a user of the service, and closes a connection that has been silent for 60
// seconds unless the client subscribed to notifications.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmlib/SpreadCounter.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::service {
class ServiceUser;
}

namespace qdrm::api {

class DaemonClientConnection : public http::SocketConnectionInterface {
public:
    static constexpr std::chrono::seconds kInactivityTimeout{60};

    DaemonClientConnection(const boost::asio::ip::tcp::endpoint& remote, bool secure);
    ~DaemonClientConnection() override;

    bool OnWebSocketRequest(json::DocumentCreatorReference reply, json::ConstValueReference request) override;
    bool OnHttpApiRequest(http::Response& response, const std::shared_ptr<http::Request>& request) override;
    bool AreWebSocketsSupported() const override { return true; }
    // A firmware file's upload may be as large as the firmware store takes.
    std::size_t GetRequestBodyLimit(const http::Request& header) const override;
    std::string RefusalBeforeBody(const http::Request& header) const override;
    // The REST routes of hubs and devices, and the JSON-RPC methods that may wait on a
    // hub, are answered away from the network threads, those for one hub in its lane.
    http::AnswerPlace WhereToAnswer(const http::Request& request, const http::TargetJsonRpc& jsonRpc) const override;
    http::AnswerPlace WhereToAnswerText(const rapidjson::Value& text) const override;
    // The REST paths: a bracket in their segments and named arguments is data.
    bool IsRoutePath(std::string_view path) const override { return path.starts_with("/api/"); }
    void OnConnectionClosed() override;
    void UpdateInactivityTimeoutTimer() override;

    // Time until the inactivity timer fires; 0 when none is armed.
    std::chrono::nanoseconds GetTimeoutTimeLeft() const;
    // Ends the connection's work and closes its socket; harmless when repeated.
    void Shutdown();

    JsonRpcApi& GetJsonRpcApi() noexcept { return m_jsonRpc; }
    const std::chrono::steady_clock::time_point m_creationTime = std::chrono::steady_clock::now();

    static inline std::atomic<std::size_t> m_instanceCount{0};
    static inline std::atomic<std::size_t> m_totalConnections{0};
    // Every network thread adds to it at each request.
    static inline lib::SpreadCounter m_totalRequests;

private:
    void ConnectionTimeout();
    // The inactivity timer, due after `wait`; the caller holds m_timerMutex.
    void ArmInactivityTimer(std::chrono::steady_clock::duration wait);

    // Guards the two timers and the time of the last request, which the network threads
    // and the job pool both change.
    mutable std::mutex m_timerMutex;
    lib::TimerHandle m_inactivityTimer;
    std::chrono::steady_clock::time_point m_lastRequest;
    JsonRpcApi m_jsonRpc;
    std::shared_ptr<service::ServiceUser> m_serviceUser;
    common::ConnectionDescriptor m_connectionDescriptor;
    std::atomic<bool> m_shuttingDown{false};
    lib::TimerHandle m_shutdownTimer;
};

}  // namespace qdrm::api
