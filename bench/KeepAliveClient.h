/*
 * Sends one request at a time over a blocking socket and collects the answer in a buffer until the
 * head and the announced body are in. The constructor connects and only records whether that
 * worked; RoundTrip then reports a failure as status 0.
 */
#pragma once
// One keep-alive HTTP/1.1 connection to 127.0.0.1 that sends a request and reads its whole
// answer (a Content-Length body), for the benchmarks of the services' HTTP APIs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qdrm::bench {

class KeepAliveClient {
public:
    explicit KeepAliveClient(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~KeepAliveClient() { ::close(m_fd); }
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // The answer's status; 0 when the connection failed or the answer did not come whole.
    int RoundTrip(const std::string& request) {
        if (!m_connected || ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return 0;
        m_buffer.clear();
        std::size_t headEnd = std::string::npos, length = 0;
        char chunk[65536];
        for (;;) {
            pollfd readable{m_fd, POLLIN, 0};
            // The 60 s limit each wait for more bytes, not the whole answer.
            if (::poll(&readable, 1, 60000) <= 0) return 0;
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return 0;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = m_buffer.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                // The search is for this exact spelling; an answer without the field in its head
                // counts as failed.
                const std::size_t field = m_buffer.find("Content-Length: ");
                if (field == std::string::npos || field > headEnd) return 0;
                length = std::stoul(m_buffer.substr(field + 16));
            }
            // The 4 is the blank line's "\r\n\r\n": a head ending at 80 with a length of 25 is
            // whole at 109 bytes.
            if (m_buffer.size() >= headEnd + 4 + length) {
                // Set only here, so after a failed round trip BodyBytes() still gives the previous
                // answer's size.
                m_bodyBytes = length;
                return m_buffer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::stoi(m_buffer.substr(9, 3)) : 0;
            }
        }
    }
    std::size_t BodyBytes() const { return m_bodyBytes; }

private:
    int m_fd;
    bool m_connected = false;
    std::string m_buffer;
    std::size_t m_bodyBytes = 0;
};

}  // namespace qdrm::bench
