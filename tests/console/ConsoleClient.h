#pragma once
// A raw TCP client of the status console, for exact bytes: connects to 127.0.0.1, sends
// bytes and reads with deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qdrm::test {

class ConsoleClient {
public:
    // `receiveBuffer`, when not 0, fixes the socket's receive buffer before it connects:
    // the window it offers then stays small, as the system no longer grows it.
    explicit ConsoleClient(std::uint16_t port, int receiveBuffer = 0) {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_socket);
            m_socket = -1;
        }
    }
    ~ConsoleClient() { Close(); }
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    bool Connected() const { return m_socket >= 0; }
    void Close() {
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
    }
    // Sends the FIN and goes on reading: a clean close, where closing with unread bytes
    // would reset the connection.
    void HalfClose() const {
        if (m_socket >= 0) ::shutdown(m_socket, SHUT_WR);
    }
    void Send(std::string_view bytes) const {
        if (m_socket >= 0) ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reads until `text` is in what was received, the peer closes or the time is up.
    bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_received.find(text) == std::string::npos) {
            if (!ReadSome(deadline)) return false;
        }
        return true;
    }
    // Reads until at least `count` bytes were received.
    bool WaitForSize(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_received.size() < count) {
            if (!ReadSome(deadline)) return false;
        }
        return true;
    }
    // Reads until the peer closes; false when it did not in time.
    bool WaitForClose(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_closed) {
            if (!ReadSome(deadline) && !m_closed) return false;
        }
        return true;
    }
    const std::string& Received() const { return m_received; }
    void Forget() { m_received.clear(); }

private:
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
        if (m_socket < 0 || m_closed) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_socket, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[8192];
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_received.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int m_socket = -1;
    bool m_closed = false;
    std::string m_received;
};

}  // namespace qdrm::test
