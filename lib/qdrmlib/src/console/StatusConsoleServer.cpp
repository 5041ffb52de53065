/*
 * Serves console sessions on a loopback TCP port from one thread of its own. The constructor makes
 * a wake pipe and starts the thread, which binds the port, trying again while it is taken, and
 * then loops: it polls the listener and the pipe, accepts at most one connection and gives the
 * sessions their pass. The session list has no lock, so it belongs to that thread until the
 * destructor has stopped it. Shutdown sets the stop flag, writes to the pipe, stops the thread and
 * then closes the listener.
 */
#include "qdrmlib/console/StatusConsoleServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "LogSections.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/console/StatusConsoleSession.h"

namespace qdrm::lib {

namespace {
constexpr int kBacklog = 128;
constexpr std::string_view kFullText = "The status console has too many sessions open; try again later.\r\n";
}  // namespace

StatusConsoleServer::StatusConsoleServer(std::uint16_t port, SessionFactory factory, StatusConsoleTiming timing)
    : m_port(port), m_timing(timing), m_sessionFactory(std::move(factory)) {
    m_bindFault.EchoTo(stderr);
    int pipe[2];
    // Non-blocking, so that the write that wakes the thread cannot hang Shutdown.
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead = pipe[0];
        m_wakeWrite = pipe[1];
    }
    // Without its thread the console would take no session: the server is not made.
    if (!m_thread.Start([this] { ThreadWrapper(); }))
        throw std::runtime_error("StatusConsoleServer: no thread for its sessions");
}

StatusConsoleServer::~StatusConsoleServer() {
    // The thread walks the sessions and polls the pipe, so it must be stopped before either is
    // taken away.
    Shutdown();
    m_sessions.clear();
    m_sessionCount.store(0);
    if (m_wakeRead >= 0) ::close(m_wakeRead);
    if (m_wakeWrite >= 0) ::close(m_wakeWrite);
}

void StatusConsoleServer::Shutdown() {
    // Set before the byte is written, so that the woken thread finds it set. The byte is never
    // read: the pipe stays readable and later polls return at once too.
    m_stop.store(true);
    if (m_wakeWrite >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeWrite, &byte, 1);
    }
    m_thread.Stop();
    // Closed once the thread is gone, so that it never polls a descriptor being reused.
    if (const int socket = m_listenSocket.exchange(-1); socket >= 0) ::close(socket);
}

bool StatusConsoleServer::StopRequested() const {
    return m_stop.load() || m_thread.m_stop.load() || TaskManager::IsShuttingDown();
}

// Waits on the wake pipe, so that Shutdown cuts the wait short. Without a pipe, poll gets no
// descriptors and is a plain timed wait.
void StatusConsoleServer::Sleep(std::chrono::milliseconds duration) {
    pollfd wake{m_wakeRead, POLLIN, 0};
    ::poll(&wake, m_wakeRead >= 0 ? 1 : 0, static_cast<int>(duration.count()));
}

bool StatusConsoleServer::OpenListenSocket() {
    while (!StopRequested()) {
        // Loopback only, whatever "localhost" resolves to on this computer.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (socket < 0) {
            QDRM_LOG_WARN("StatusConsoleServer::Initialise: socket failed with error: %s", std::strerror(errno));
            return false;
        }
        const int on = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const char* step = "bind";
        int error = 0;
        if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // Kept at once, because the close below may overwrite errno before it is reported.
            error = errno;
        } else if (::listen(socket, kBacklog) != 0) {
            step = "listen";
            error = errno;
        } else {
            // The socket is asked for its port, since the kernel picks one when m_port is 0.
            socklen_t length = sizeof address;
            ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
            m_listenSocket.store(socket);
            const unsigned port = ntohs(address.sin_port);
            m_listeningPort.store(static_cast<std::uint16_t>(port));
            QDRM_LOG_INFO("Status console listening on 127.0.0.1 port %u", port);
            if (m_bindFault.Active()) {
                m_bindFault.Cleared();
                std::fprintf(stderr, "Status console listening on 127.0.0.1 port %u\n", port);
            }
            return true;
        }
        ::close(socket);
        // Only a taken port can become free by waiting. Another error, such as EACCES, ends the
        // attempts.
        const bool retry = error == EADDRINUSE;
        // Named on the console and in the log when it starts, then at most once a period
        // with a count: a port taken for days must not fill the log.
        m_bindFault.Occurred("%s: %s (127.0.0.1 port %u)%s", step, std::strerror(error), static_cast<unsigned>(m_port),
                             retry ? "; trying again" : "");
        if (!retry) return false;
        QDRM_LOG_DEBUG(kConsoleSection, "Binding port %u again in %lld ms", static_cast<unsigned>(m_port),
                       static_cast<long long>(m_timing.m_bindRetry.count()));
        Sleep(m_timing.m_bindRetry);
    }
    return false;
}

void StatusConsoleServer::ThreadWrapper() {
    // Without a listener the thread ends here, while the server object lives on and accepts
    // nobody.
    if (!OpenListenSocket()) return;
    while (!StopRequested()) {
        // A crash inside a pass abandons that pass; serving starts again with the
        // sessions as they were.
        if (RunGuarded([this] { Thread(); })) break;
        QDRM_LOG_ERROR("StatusConsoleServer: a pass crashed, serving again");
    }
}

void StatusConsoleServer::Thread() {
    QDRM_LOG_DEBUG(kConsoleSection, "Start thread");
    while (!m_stop.load()) {
        // While accepting is paused the listener, which stays readable, is not polled.
        const auto now = std::chrono::steady_clock::now();
        const bool paused = m_accepting.Failing() && now < m_acceptAgainAt;
        // poll skips a negative descriptor and reports no events for it, so the pipe keeps its
        // index during a pause.
        pollfd fds[2] = {{paused ? -1 : m_listenSocket.load(), POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        // With no sessions there is no pass to run, so poll waits without limit for a client or
        // the wake byte.
        int timeout = m_sessions.empty() ? -1 : static_cast<int>(m_timing.m_pass.count());
        // A pause must end by itself even with no sessions. Rounding up matters: 0.4 ms left gives
        // 1, where truncation would give 0 and a busy loop until the time is reached.
        if (paused && timeout < 0)
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(m_acceptAgainAt - now).count());
        const int ready = ::poll(fds, m_wakeRead >= 0 ? 2 : 1, timeout);
        if (m_stop.load()) break;
        // An exception from the factory or from a session gives up the rest of this pass only; the
        // loop goes on.
        try {
            if (ready > 0 && fds[0].revents != 0)
                Accept();
            else if (!paused)
                // Nothing waits to be accepted: an episode of failures is over.
                m_accepting.Ended();
            ProcessSessions();
        } catch (const std::exception& e) {
            QDRM_LOG_DEBUG(kConsoleSection, "Exception in console : %s", e.what());
        }
    }
    QDRM_LOG_DEBUG(kConsoleSection, "Stop thread");
}

void StatusConsoleServer::Accept() {
    QDRM_LOG_DEBUG(kConsoleSection, "Looking for new connections");
    const int socket = ::accept4(m_listenSocket.load(), nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
        const int error = errno;
        // These errors pass by themselves. Others, such as EMFILE when descriptors run out, leave
        // the connection waiting and the listener readable, so polling it again at once would
        // spin.
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) PauseAccepting(error);
        return;
    }
    m_accepting.Ended();
    if (m_sessions.size() >= m_timing.m_maxSessions && !MakeRoom()) {
        Refuse(socket);
        return;
    }
    std::unique_ptr<StatusConsoleSession> session;
    try {
        session = m_sessionFactory(socket, *this);
    } catch (...) {
        ::close(socket);
        throw;
    }
    if (!session) {
        ::close(socket);
        return;
    }
    // From here on the session owns the socket and closes it when it is destroyed.
    m_sessions.push_back(std::move(session));
    m_sessionCount.store(m_sessions.size());
}

void StatusConsoleServer::PauseAccepting(int error) {
    m_acceptAgainAt = std::chrono::steady_clock::now() + m_accepting.Failed(std::strerror(error));
}

// Ends at most one session: the first that has not answered the negotiation within the grace
// period. New sessions go to the back of the list, so this is the one that has waited longest.
// False means that each session has negotiated or is still within its grace.
bool StatusConsoleServer::MakeRoom() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if ((*it)->HasNegotiated() || now - (*it)->OpenedAt() < m_timing.m_negotiationGrace) continue;
        QDRM_LOG_DEBUG(kConsoleSection, "[%s] Ended to make room: the client never answered the negotiation",
                       (*it)->PeerName().c_str());
        m_sessions.erase(it);
        m_sessionCount.store(m_sessions.size());
        return true;
    }
    return false;
}

void StatusConsoleServer::Refuse(int socket) {
    QDRM_LOG_DEBUG(kConsoleSection, "Refused a connection: too many sessions");
    ::send(socket, kFullText.data(), kFullText.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socket, SHUT_WR);
    // What the client sent already is read, so that closing does not reset the connection
    // before it has the line.
    char rest[1024];
    // The bound of 16 reads, 16 KiB in all, and MSG_DONTWAIT keep a client that goes on sending,
    // or sends nothing, from holding up the thread that serves the others.
    for (int i = 0; i < 16 && ::recv(socket, rest, sizeof rest, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(socket);
}

// A session whose Process returns false is over, and erasing it destroys it. The count is stored
// after each removal, so it stays right even if a later session throws.
void StatusConsoleServer::ProcessSessions() {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if ((*it)->Process()) {
            ++it;
            continue;
        }
        it = m_sessions.erase(it);
        m_sessionCount.store(m_sessions.size());
    }
}

}  // namespace qdrm::lib
