/*
 * Carries one exchange with the adb server over a TCP socket: connect, select a device if one is
 * given, send a request, then read status and reply in that order. Requests, failure texts and
 * counted replies carry a 4-digit hexadecimal length in front. Fill gathers received bytes in a
 * buffer and the read methods take them from its front, so bytes that arrive early wait for the
 * next read. Blocking calls made on a socket from Connect return after a short slice, which lets
 * CheckWait enforce the timeout and the stop flag.
 */
#include "AdbTransport.h"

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
        // Shifts the digits read so far by one place: "001f" goes 0, 0, 1, 31. Four digits give at
        // most 65535.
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

// The socket is used as it comes: no device is selected and no timeouts are set. Unless its maker
// set them, a blocked call does not return to reach CheckWait.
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
    // getaddrinfo has error codes of its own that are not errno values, so a failed lookup is
    // reported as an unreachable host.
    if (::getaddrinfo(m_server.m_host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        m_error = boost::system::errc::make_error_code(boost::system::errc::host_unreachable);
        return;
    }
    // Only the first address found is tried. SOCK_CLOEXEC keeps the socket from being inherited by
    // programs the process starts.
    m_socket = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = m_socket < 0 ? errno : 0;
    // Every blocking call returns after a slice, to look at the deadline and the stop flag.
    const timeval slice{0, static_cast<suseconds_t>(std::chrono::microseconds(kWaitSlice).count())};
    if (error == 0 && (::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0 ||
                       ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice) != 0))
        error = errno;
    // On Linux the send timeout also limits connect, which then fails with EINPROGRESS while the
    // attempt continues.
    if (error == 0 && ::connect(m_socket, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    ::freeaddrinfo(found);
    // A connection that takes longer than a slice goes on in the background.
    const auto start = Clock::now();
    while (error == EINPROGRESS || error == EALREADY || error == EINTR) {
        try {
            CheckWait(start);
        } catch (const boost::system::system_error& e) {
            // A timeout or a stop becomes an ordinary connect error here, because a failed
            // connection is kept in m_error and not thrown.
            error = e.code().value();
            break;
        }
        pollfd entry{m_socket, POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(kWaitSlice.count())) == 0) continue;
        socklen_t length = sizeof error;
        // SO_ERROR holds the result of the finished attempt: 0 ends the loop as connected, another
        // code ends it as failed.
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error == 0) return;
    m_error = boost::system::error_code(error, boost::system::system_category());
    // Close sets the socket to -1, which is how IsOpen tells a failed connection.
    if (m_socket >= 0) Close();
}

void Transport::CheckWait(Clock::time_point start) const {
    if (BatteryMonitor::IsStopping()) ThrowErrno(ECANCELED);
    if (Clock::now() - start >= m_server.m_timeout) ThrowErrno(ETIMEDOUT);
}

void Transport::Send(std::string_view payload) {
    if (payload.size() > AdbInterface::kMaxPayload)
        throw adb_exception("request of " + std::to_string(payload.size()) + " bytes is too long");
    char length[8];
    // The length counts the payload only: "host:transport:ABC" has 18 bytes, so the frame is
    // "0012host:transport:ABC".
    std::snprintf(length, sizeof length, "%04zx", payload.size());
    std::string frame = length;
    frame += payload;
    // One deadline covers the whole frame, however many partial sends it takes.
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < frame.size();) {
        const ssize_t n = ::send(m_socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            ThrowErrno(errno);
        else
            CheckWait(start);
    }
}

bool Transport::Fill() {
    char chunk[16384];
    // The deadline starts anew with each call, so the timeout limits the silence between two
    // pieces, not the length of the whole reply.
    const auto start = Clock::now();
    for (;;) {
        const ssize_t n = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (n > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        // The server has ended the stream: an error for ReadString, the normal end for ReadAll.
        if (n == 0) return false;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ThrowErrno(errno);
        CheckWait(start);
    }
}

std::string Transport::Take(std::size_t count) {
    std::string out = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return out;
}

void Transport::VerifyResponse() {
    if (ReadString(4) == "OKAY") return;
    throw adb_exception(ReadString());
}

std::string Transport::ReadString(std::size_t count) {
    while (m_buffer.size() < count)
        if (!Fill()) throw qdrm::exception("The adb server closed the connection early");
    return Take(count);
}

std::string Transport::ReadString() {
    std::size_t length = 0;
    if (!ParseLength(ReadString(4), length)) throw qdrm::exception("The adb server sent a malformed length");
    return ReadString(length);
}

std::string Transport::ReadAll() {
    do {
        // Checked after each piece, so the buffer can pass the limit by at most one chunk before
        // this throws.
        if (m_buffer.size() > m_server.m_maxReply)
            throw qdrm::exception("The adb server's reply is longer than %zu bytes", m_server.m_maxReply);
    } while (Fill());
    return Take(m_buffer.size());
}

}  // namespace qdrm::api::adb
