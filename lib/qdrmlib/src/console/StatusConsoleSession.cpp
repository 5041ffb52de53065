// The connection side of a console session: negotiation, window sizes, output and the
// pass. The decoding of the client's bytes is in StatusConsoleInput.cpp.
#include "qdrmlib/console/StatusConsoleSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "LogSections.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/console/StatusConsoleServer.h"
#include "qdrmlib/SettingKeys.h"
#include "qdrmlib/json/ValueCopy.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

namespace {

constexpr std::string_view kWidthKey = setting::kConsoleWidth.m_name;
constexpr std::string_view kHeightKey = setting::kConsoleHeight.m_name;
// The sizes saved and asked for: one client's odd terminal must not become every later
// user's.
constexpr int kMinSavedWidth = 20;
constexpr int kMaxSavedWidth = 500;
constexpr int kMinSavedHeight = 5;
constexpr int kMaxSavedHeight = 200;
// Keep-alive: the first probe after this much silence, then probes this far apart, and
// the connection fails after this many unanswered.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

// The size a user chose last, when the settings hold both numbers.
bool SavedWindowSize(int& width, int& height) {
    const Settings* settings = Settings::Instance();
    if (!settings) return false;
    const json::ValueCopy savedWidth = settings->Get(kWidthKey);
    const json::ValueCopy savedHeight = settings->Get(kHeightKey);
    if (!savedWidth->IsInt() || !savedHeight->IsInt()) return false;
    width = std::clamp(savedWidth->GetInt(), kMinSavedWidth, kMaxSavedWidth);
    height = std::clamp(savedHeight->GetInt(), kMinSavedHeight, kMaxSavedHeight);
    return true;
}

std::string PeerNameOf(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    unsigned short port = 0;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    } else {
        return {};
    }
    FixedString<64> name;
    name.sprintf("%s:%hu", host, port);
    return name.str();
}

}  // namespace

StatusConsoleSession::StatusConsoleSession(int socket, StatusConsoleServer& server)
    : m_server(server), m_socket(socket) {
    m_peerName = PeerNameOf(socket);
    QDRM_LOG_DEBUG(kConsoleSection, "[%s] Create StatusConsoleSession", m_peerName.c_str());
    Initialise();
}

StatusConsoleSession::~StatusConsoleSession() {
    QDRM_LOG_DEBUG(kConsoleSection, "[%s] Destroy StatusConsoleSession", m_peerName.c_str());
    Close();
}

void StatusConsoleSession::Initialise() {
    SavedWindowSize(m_requestedWidth, m_requestedHeight);
    if (m_socket >= 0) ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);
    WatchPeer();
    SetOptionRemote(TelnetOptionClass::WONT, TelnetFeature::Echo);
    SetOptionRemote(TelnetOptionClass::DONT, TelnetFeature::Echo);
    SetOptionRemote(TelnetOptionClass::WILL, TelnetFeature::SuppressGoAhead);
    SetOptionRemote(TelnetOptionClass::DO, TelnetFeature::WindowSize);
    RestoreWindowSize();
    Write("\033[?25l");
}

void StatusConsoleSession::WatchPeer() {
    if (m_socket < 0) return;
    // Options a socket that is not TCP refuses; nothing to watch then.
    const int on = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    const auto timeout = static_cast<unsigned>(m_server.Timing().m_peerTimeout.count());
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

void StatusConsoleSession::Close() {
    if (m_socket < 0) return;
    ::close(m_socket);
    m_socket = -1;
}

void StatusConsoleSession::SendNow(std::string_view bytes) {
    if (m_socket >= 0 && !bytes.empty()) ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool StatusConsoleSession::Flush() {
    if (m_unsent.empty()) return true;
    if (m_socket < 0) {
        m_unsent.clear();
        return true;
    }
    const ssize_t sent = ::send(m_socket, m_unsent.data(), m_unsent.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        // A failed send is left to the next read, which sees the broken connection.
        m_unsent.clear();
        return true;
    }
    if (sent > 0) m_outputMovedAt = std::chrono::steady_clock::now();
    m_unsent.erase(0, static_cast<std::size_t>(sent));
    return m_unsent.empty();
}

bool StatusConsoleSession::Process() {
    if (m_socket < 0) return false;
    char buffer[kReadSize];
    const ssize_t received = ::recv(m_socket, buffer, sizeof buffer, 0);
    const int error = received < 0 ? errno : 0;
    if (received < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        if (error == ECONNABORTED)
            QDRM_LOG_DEBUG(kConsoleSection, "[%s] Connection closed - %s", m_peerName.c_str(), std::strerror(error));
        else
            QDRM_LOG_DEBUG(kConsoleSection, "[%s] Receive failed with error: %s", m_peerName.c_str(), std::strerror(error));
        Close();
        return false;
    }
    // A read of nothing is the client's close: it reads nothing for ever after.
    if (received == 0) {
        QDRM_LOG_DEBUG(kConsoleSection, "[%s] Connection closed by the client", m_peerName.c_str());
        Close();
        return false;
    }
    if (received > 0) {
        // NUL bytes go only where the telnet decoding says: a size report holds them.
        if (!ProcessInput(std::string_view(buffer, static_cast<std::size_t>(received)))) {
            Close();
            return false;
        }
    }
    // A client that has not taken the last page yet gets no new one: it would only pile up.
    if (!Flush()) {
        if (std::chrono::steady_clock::now() - m_outputMovedAt < m_server.Timing().m_peerTimeout) return true;
        QDRM_LOG_DEBUG(kConsoleSection, "[%s] The client took no output for too long", m_peerName.c_str());
        Close();
        return false;
    }
    Update();
    m_unsent.swap(m_output);
    m_output.clear();
    m_outputMovedAt = std::chrono::steady_clock::now();
    Flush();
    return true;
}

void StatusConsoleSession::WriteFormatted(const char* format, va_list args) {
    FixedString<256> text;
    text.append_vsprintf(format, args);
    m_output.append(text.view());
}

void StatusConsoleSession::Write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormatted(format, args);
    va_end(args);
}

void StatusConsoleSession::WriteAt(std::size_t column, std::size_t row, const char* format, ...) {
    MoveCursor(column, row);
    va_list args;
    va_start(args, format);
    WriteFormatted(format, args);
    va_end(args);
}

void StatusConsoleSession::MoveCursor(std::size_t column, std::size_t row) { Write("\033[%zu;%zuH", row, column); }

void StatusConsoleSession::SetColour(StatusConsoleColour colour) { Write("\033[%dm", static_cast<int>(colour)); }

void StatusConsoleSession::SetOptionRemote(TelnetOptionClass command, TelnetFeature feature) {
    const char bytes[3] = {'\xFF', static_cast<char>(command), static_cast<char>(feature)};
    SendNow(std::string_view(bytes, sizeof bytes));
}

void StatusConsoleSession::RestoreWindowSize() {
    int width = 0;
    int height = 0;
    if (!SavedWindowSize(width, height)) return;
    FixedString<64> text;
    text.sprintf("\033[8;%d;%dt", height, width);
    SendNow(text.view());
}

void StatusConsoleSession::DoOnWindowSizeChanged(int width, int height) {
    if (m_ignoreNextWindowSize) {
        // The report a client sends on agreeing to report sizes: the terminal is about to
        // be asked for another size.
        m_ignoreNextWindowSize = false;
        return;
    }
    if (m_skipSaveNextWindowSize) {
        // The answer to the session's own request is no choice of the user.
        m_skipSaveNextWindowSize = false;
    } else if (m_saveWindowSize) {
        if (Settings* settings = Settings::Instance()) {
            settings->Set(kWidthKey, static_cast<std::int32_t>(std::clamp(width, kMinSavedWidth, kMaxSavedWidth)));
            settings->Set(kHeightKey, static_cast<std::int32_t>(std::clamp(height, kMinSavedHeight, kMaxSavedHeight)));
        }
    }
    OnWindowSizeChanged(width, height);
}

}  // namespace qdrm::lib
