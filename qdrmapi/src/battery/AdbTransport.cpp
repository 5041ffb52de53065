#include "AdbTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <boost/system/system_error.hpp>

#include "qdrmapi/battery/BatteryMonitor.h"

namespace qdrm::api::adb {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the monitor's stop flag.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

[[noreturn]] void ThrowErrno(int error) {
    throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()));
}

// A 4-digit hexadecimal length; anything else is no length.
bool ParseLength(const std::string& text, std::size_t& length) {
    length = 0;
    if (text.size() != 4) return false;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        length = length * 16 + static_cast<std::size_t>(digit);
    }
    return true;
}

}  // namespace

Transport::Transport(std::string_view serial, const AdbServer& server) : m_server(server), m_serial(serial) {
    Connect();
    if (!IsOpen() || m_serial.empty()) return;
    Send("host:transport:" + m_serial);
    VerifyResponse();
}

Transport::Transport(int connectedSocket, const AdbServer& server) : m_server(server), m_socket(connectedSocket) {}

Transport::~Transport() {
    if (!IsOpen()) return;
    ::shutdown(m_socket, SHUT_RDWR);
    Close();
}

void Transport::Close() {
    ::close(m_socket);
    m_socket = -1;
}

void Transport::Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(m_server.m_port);
    if (::getaddrinfo(m_server.m_host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        m_error = boost::system::errc::make_error_code(boost::system::errc::host_unreachable);
        return;
    }
    m_socket = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_socket < 0) {
        m_error = boost::system::error_code(errno, boost::system::system_category());
        ::freeaddrinfo(found);
        return;
    }
    const int connected = ::connect(m_socket, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    int error = connected == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        try {
            Wait(POLLOUT);
            socklen_t length = sizeof error;
            if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        } catch (const boost::system::system_error& e) {
            error = e.code().value();
        }
    }
    if (error == 0) return;
    m_error = boost::system::error_code(error, boost::system::system_category());
    Close();
}

void Transport::Wait(short events) {
    const auto deadline = Clock::now() + m_server.m_timeout;
    for (;;) {
        if (BatteryMonitor::IsStopping()) ThrowErrno(ECANCELED);
        const auto now = Clock::now();
        if (now >= deadline) ThrowErrno(ETIMEDOUT);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd entry{m_socket, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) ThrowErrno(errno);
    }
}

void Transport::Send(std::string_view payload) {
    if (payload.size() > AdbInterface::kMaxPayload)
        throw adb_exception("request of " + std::to_string(payload.size()) + " bytes is too long");
    char length[8];
    std::snprintf(length, sizeof length, "%04zx", payload.size());
    std::string frame = length;
    frame += payload;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(m_socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Wait(POLLOUT);
        } else if (n < 0 && errno != EINTR) {
            ThrowErrno(errno);
        }
    }
}

std::size_t Transport::ReadSome(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(m_socket, data, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            Wait(POLLIN);
        else if (errno != EINTR)
            ThrowErrno(errno);
    }
}

void Transport::VerifyResponse() {
    if (ReadString(4) == "OKAY") return;
    throw adb_exception(ReadString());
}

std::string Transport::ReadString(std::size_t count) {
    std::string out(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const std::size_t n = ReadSome(out.data() + have, count - have);
        if (n == 0) throw qdrm::exception("The adb server closed the connection early");
        have += n;
    }
    return out;
}

std::string Transport::ReadString() {
    std::size_t length = 0;
    if (!ParseLength(ReadString(4), length)) throw qdrm::exception("The adb server sent a malformed length");
    return ReadString(length);
}

std::string Transport::ReadAll() {
    std::string out;
    char buffer[16384];
    for (;;) {
        const std::size_t n = ReadSome(buffer, sizeof buffer);
        if (n == 0) return out;
        if (out.size() + n > m_server.m_maxReply)
            throw qdrm::exception("The adb server's reply is longer than %zu bytes", m_server.m_maxReply);
        out.append(buffer, n);
    }
}

}  // namespace qdrm::api::adb
