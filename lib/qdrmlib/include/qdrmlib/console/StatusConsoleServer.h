#pragma once
// The status console's listener: a TCP port on 127.0.0.1 served by one thread of its
// own, which accepts telnet clients, makes a session for each through the factory it is
// given and runs every session's pass about 30 times a second. Without clients the
// thread sleeps until a connection arrives, a pause after a failed accept ends or the
// server stops.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "qdrmlib/AcceptPause.h"
#include "qdrmlib/RepeatedFault.h"
#include "qdrmlib/ThreadBits.h"

namespace qdrm::lib {

class StatusConsoleSession;

// The server's pauses; tests shorten them.
struct StatusConsoleTiming {
    // Between two passes over the sessions.
    std::chrono::milliseconds m_pass{33};
    // Before binding again while the port is taken.
    std::chrono::milliseconds m_bindRetry{2000};
    // How long a client may leave output untaken or unacknowledged before its session
    // ends: a vanished client must not hold a hub's port.
    std::chrono::milliseconds m_peerTimeout{60000};
    // Sessions open at most; a newcomer beyond them makes room or is refused.
    std::size_t m_maxSessions = 32;
    // Age past which a session whose client never answered the telnet negotiation may be
    // ended to make room.
    std::chrono::milliseconds m_negotiationGrace{30000};
    // How long accepting must go without failing before the log says that an episode of
    // failures is over.
    std::chrono::milliseconds m_quietEpisode{RepeatedFault::kPeriod};
};

class StatusConsoleServer {
public:
    using SessionFactory = std::function<std::unique_ptr<StatusConsoleSession>(int socket, StatusConsoleServer&)>;

    // Starts the thread, which binds `port` on 127.0.0.1 (0: a port the system picks).
    StatusConsoleServer(std::uint16_t port, SessionFactory factory, StatusConsoleTiming timing = {});
    // Stops the thread, then destroys the sessions in the order they came.
    ~StatusConsoleServer();
    StatusConsoleServer(const StatusConsoleServer&) = delete;
    StatusConsoleServer& operator=(const StatusConsoleServer&) = delete;

    // Closes the listener and stops and joins the thread; the sessions stay until the
    // destructor. Harmless when repeated.
    void Shutdown();

    // The bound port once the thread listens; 0 before, and for good when binding failed.
    std::uint16_t GetListeningPort() const noexcept { return m_listeningPort.load(); }
    std::size_t GetSessionCount() const noexcept { return m_sessionCount.load(); }
    const StatusConsoleTiming& Timing() const noexcept { return m_timing; }

private:
    void ThreadWrapper();
    // Binds and listens, retrying while the port is taken; false when the console is off.
    // A taken port is named when it starts, at most once a minute with a count, and when
    // the bind succeeds, in the log and on the console.
    bool OpenListenSocket();
    void Thread();
    void Accept();
    // After a failed accept the listener is left alone for a pause: one pass, doubling
    // while accepts keep failing (AcceptPause).
    void PauseAccepting(int error);
    // At the cap: ends the oldest session that never negotiated and is past its grace;
    // false when there is none.
    bool MakeRoom();
    // Tells a newcomer beyond the cap so in one line and closes its connection.
    static void Refuse(int socket);
    void ProcessSessions();
    bool StopRequested() const;
    // Sleeps up to `duration`, ending early when Shutdown wakes the thread.
    void Sleep(std::chrono::milliseconds duration);

    const std::uint16_t m_port;
    const StatusConsoleTiming m_timing;
    std::atomic<int> m_listenSocket{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint16_t> m_listeningPort{0};
    // Shutdown writes to it to end the thread's waits.
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    SessionFactory m_sessionFactory;
    // The thread's alone while it runs.
    std::list<std::unique_ptr<StatusConsoleSession>> m_sessions;
    std::atomic<std::size_t> m_sessionCount{0};
    // An episode of failing accepts: the listener waits until m_acceptAgainAt.
    AcceptPause m_accepting{"StatusConsoleServer", m_timing.m_pass, std::chrono::seconds(1), m_timing.m_quietEpisode};
    std::chrono::steady_clock::time_point m_acceptAgainAt{};
    RepeatedFault m_bindFault{"Status console"};
    ThreadBits m_thread{"StatusConsoleServer"};
};

}  // namespace qdrm::lib
