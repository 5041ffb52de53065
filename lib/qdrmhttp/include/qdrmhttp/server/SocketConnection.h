#pragma once
// The network server of a service: one I/O context run by a fixed number of threads,
// the listener on the service's port (127.0.0.1, or every address once a server
// certificate is configured), the registry of open connections and the byte counters.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmlib/Singleton.h"
#include "qdrmlib/SpreadCounter.h"

namespace qdrm::http {

class ConnectionAdmission;
class SocketConnectionFactoryInterface;

// The time limits of the sessions, the bytes a stream client may leave unread and what
// all connections together may hold (MemoryBudget); tests lower them.
struct SessionTiming {
    // To tell the protocol from the first bytes.
    std::chrono::nanoseconds detect = std::chrono::seconds(30);
    // To read one whole HTTP request, or to finish a TLS handshake or shutdown.
    std::chrono::nanoseconds request = std::chrono::seconds(30);
    // To write one text on a raw JSON stream (unless the connection switched time-outs
    // off) or on a WebSocket: a peer that reads nothing is cut off.
    std::chrono::nanoseconds socketWrite = std::chrono::seconds(60);
    // To send the first complete JSON text on a raw JSON stream.
    std::chrono::nanoseconds socketFirstText = std::chrono::seconds(60);
    // Texts waiting for a stream client that reads none pile up to this many bytes.
    std::size_t maxQueuedBytes = kMaxQueuedBytes;
    // The limit of the process's memory budget while the server runs.
    std::size_t memoryBudget = kMemoryBudget;
    // Connections open at most (a share of them kept for this computer's clients); 0:
    // as many as the process's descriptor limit leaves room for.
    std::size_t maxConnections = 0;
    // How long a fault that clients cause (refused connections, failed accepts) must stay
    // away before the log says that its episode is over.
    std::chrono::nanoseconds quietEpisode = std::chrono::seconds(60);
};

class SocketConnection : public lib::Singleton<SocketConnection> {
public:
    // Starts listening on `port` (0: a port the system picks) and runs `numThreads`
    // I/O threads; the server is running when the constructor returns.
    SocketConnection(std::shared_ptr<SocketConnectionFactoryInterface> factory, std::uint16_t port, int numThreads,
                     SessionTiming timing = {});
    ~SocketConnection() override;

    // Starts a listener on the address that the certificate configuration calls for.
    void StartListening();
    // Ends the I/O threads and asks every open connection to close; never on an I/O thread.
    void Shutdown();
    // The port the listener is bound to; 0 when binding failed.
    std::uint16_t GetListeningPort() const noexcept { return m_listeningPort.load(); }
    // Which connections the server keeps, and how many it holds.
    const ConnectionAdmission& Admission() const;

    // Forgets `connection` and every entry whose connection has gone.
    static void RemoveConnection(SocketConnectionInterface* connection);
    // Ends at once every open connection that `match` picks (SocketConnectionInterface::Revoke).
    static void RevokeConnections(const std::function<bool(const SocketConnectionInterface&)>& match);
    // The calling thread is an I/O thread of a server: it must never wait on a hub.
    static bool IsNetworkThread() noexcept;

    static inline SocketConnectionInterface::Registry m_AllConnections;
    static inline std::mutex m_mutexAllConnections;
    // Bytes read and written by every session since the start.
    static inline lib::SpreadCounter m_globalTotalRead;
    static inline lib::SpreadCounter m_globalTotalWrote;

private:
    struct Impl;
    void IoThread(int number);
    // Adds the server's options to the configuration page, once per process.
    static void SetupConfigPage();
    // Posts the check of the organisation file against the cloud.
    static void ValidateCloudConfiguration();

    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_port;
    std::atomic<std::uint16_t> m_listeningPort{0};
    std::atomic<bool> m_stopping{false};
};

}  // namespace qdrm::http
