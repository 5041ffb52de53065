#pragma once
// One keep-alive connection of a benchmark to a service on this machine: a request out,
// then its whole answer in, over HTTP or a raw JSON stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace qdrm::bench {

class LoopbackConnection {
public:
    // An answer that takes longer than `answerWait` counts as none.
    explicit LoopbackConnection(std::uint16_t port, std::chrono::seconds answerWait = std::chrono::seconds(20))
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{static_cast<time_t>(answerWait.count()), 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackConnection() { ::close(m_socket); }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // Ends the connection for both sides, from any thread: a read under way returns at once.
    void Shutdown() { ::shutdown(m_socket, SHUT_RDWR); }

    // The whole answer of an HTTP request (head and body); empty when none came.
    std::string Http(const std::string& request) {
        if (!Send(request)) return {};
        std::size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!ReadMore()) return {};
        const std::size_t at = m_buffer.find("Content-Length: ");
        const std::size_t length = at < end ? std::strtoul(m_buffer.c_str() + at + 16, nullptr, 10) : 0;
        while (m_buffer.size() < end + 4 + length)
            if (!ReadMore()) return {};
        std::string answer = m_buffer.substr(0, end + 4 + length);
        m_buffer.erase(0, end + 4 + length);
        return answer;
    }
    // The status of an HTTP request's answer and its body in `body`; 0 when none came whole.
    int RoundTrip(const std::string& request, std::string& body) {
        const std::string answer = Http(request);
        const std::size_t end = answer.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        body = answer.substr(end + 4);
        return std::atoi(answer.c_str() + 9);
    }
    // The reply to a JSON text on a raw stream (the texts' brackets balance); empty when none came.
    std::string Json(const std::string& text) {
        if (!Send(text)) return {};
        for (;;) {
            int depth = 0;
            bool inString = false, escaped = false;
            for (std::size_t i = 0; i < m_buffer.size(); ++i) {
                const char c = m_buffer[i];
                if (inString) {
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == '"')
                        inString = false;
                    continue;
                }
                if (c == '"') inString = true;
                if (c == '{' || c == '[') ++depth;
                if ((c == '}' || c == ']') && --depth == 0) {
                    std::string reply = m_buffer.substr(0, i + 1);
                    m_buffer.erase(0, i + 1);
                    return reply;
                }
            }
            if (!ReadMore()) return {};
        }
    }

private:
    bool Send(const std::string& bytes) {
        return m_connected && ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool ReadMore() {
        char chunk[16384];
        const ssize_t n = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int m_socket;
    bool m_connected = false;
    std::string m_buffer;
};

// `clients` connections to `port` that each send `request` over and over until `until`,
// counting each answer in `answered`; false once an answer is not a 200 with `expected`.
inline bool RoundTripsUntil(std::uint16_t port, int clients, const std::string& request, const std::string& expected,
                            std::chrono::steady_clock::time_point until, std::atomic<long>& answered) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            LoopbackConnection connection(port);
            std::string body;
            while (std::chrono::steady_clock::now() < until && !failed) {
                if (connection.RoundTrip(request, body) != 200 || body.find(expected) == std::string::npos) {
                    failed = true;
                    return;
                }
                ++answered;
            }
        });
    for (auto& thread : threads) thread.join();
    return !failed;
}

}  // namespace qdrm::bench
