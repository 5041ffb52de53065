#pragma once
// A plain HTTP/1.0 server on 127.0.0.1 for client tests: it reads each request's head,
// notes its target and answers as the test's handler says (status and body), or keeps
// the connection open without a word. Plain sockets and one thread; every wait ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdrm::test {

class ScriptedHttpServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool silent = false;  // never answer; the connection stays open until the server ends
    };
    using Handler = std::function<Answer(const std::string& target)>;

    explicit ScriptedHttpServer(Handler handler) : m_handler(std::move(handler)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedHttpServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (const int fd : m_silent) ::close(fd);
        ::close(m_listener);
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // The request targets received so far, in order.
    std::vector<std::string> Targets() const {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Handle(fd);
        }
    }
    void Handle(int fd) {
        std::string head;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
               std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t start = head.find(' ') + 1;
        const std::string target = head.substr(start, head.find(' ', start) - start);
        {
            std::lock_guard lock(m_mutex);
            m_targets.push_back(target);
        }
        const Answer answer = m_handler(target);
        if (answer.silent) {
            m_silent.push_back(fd);
            return;
        }
        const std::string reply = "HTTP/1.0 " + std::to_string(answer.status) + " X\r\nContent-Type: application/json\r\n" +
                                  "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    Handler m_handler;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<int> m_silent;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
};

}  // namespace qdrm::test
