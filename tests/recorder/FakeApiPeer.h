#pragma once
// A stand-in for the hub API service on 127.0.0.1, on one port as the real one: a
// connection that starts with "{" is a raw JSON client (its texts are kept, the test
// pushes bytes to it), any other is an HTTP request whose JSON-RPC body the test's
// handler answers, each on its own thread so that requests can overlap (the handler must
// allow that). Plain sockets; every wait ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"
#include "ScriptedAnswer.h"

namespace qdrm::test {

class FakeApiPeer {
public:
    using Answer = ScriptedAnswer;
    // Gets each HTTP request's body.
    using Handler = std::function<Answer(const std::string& body)>;

    explicit FakeApiPeer(Handler handler = {}, std::uint16_t port = 0) : m_handler(std::move(handler)) {
        m_listener = ListenOnLoopback(port, m_port, 64);
        if (m_listener < 0) return;
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeApiPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (std::thread& request : m_requests) request.join();
        for (const int fd : m_silent) ::close(fd);
        if (m_raw >= 0) ::close(m_raw);
        ::close(m_listener);
    }
    FakeApiPeer(const FakeApiPeer&) = delete;
    FakeApiPeer& operator=(const FakeApiPeer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // Everything raw JSON clients sent, connection after connection.
    std::string RawReceived() const {
        std::lock_guard lock(m_mutex);
        return m_rawReceived;
    }
    std::size_t RawConnections() const { return m_rawConnections.load(); }
    std::size_t HttpRequests() const { return m_httpRequests.load(); }
    // Writes `bytes` in one send to the latest raw client; false without one.
    bool Push(const std::string& bytes) {
        std::lock_guard lock(m_mutex);
        return m_raw >= 0 && ::send(m_raw, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Closes the raw client's connection, as a service that stops does.
    void DropRaw() {
        std::lock_guard lock(m_mutex);
        if (m_raw >= 0) ::close(m_raw);
        m_raw = -1;
    }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p[2] = {{m_listener, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::lock_guard lock(m_mutex);
                p[1].fd = m_raw;
            }
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[1].revents) ReadRaw(p[1].fd);
            if (!(p[0].revents & POLLIN)) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) m_requests.emplace_back([this, fd] { Handle(fd); });
        }
    }
    void ReadRaw(int fd) {
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        std::lock_guard lock(m_mutex);
        if (fd != m_raw) return;
        if (n > 0) {
            m_rawReceived.append(buffer, static_cast<std::size_t>(n));
            return;
        }
        ::close(m_raw);
        m_raw = -1;
    }
    void Handle(int fd) {
        const ScriptedRequest request =
            ReadScriptedRequest(fd, [](const std::string& text) { return !text.empty() && text[0] == '{'; });
        if (!request.text.empty() && request.text[0] == '{') {
            std::lock_guard lock(m_mutex);
            if (m_raw >= 0) ::close(m_raw);
            m_raw = fd;
            m_rawReceived += request.text;
            ++m_rawConnections;
            return;
        }
        ++m_httpRequests;
        const Answer answer = m_handler && request.Complete() ? m_handler(request.Body()) : Answer{404, {}};
        if (answer.silent) {
            std::lock_guard lock(m_mutex);
            m_silent.push_back(fd);
            return;
        }
        SendScriptedAnswer(fd, answer, "HTTP/1.1");
        ::close(fd);
    }

    Handler m_handler;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // One per connection, joined at the end.
    std::vector<std::thread> m_requests;
    std::vector<int> m_silent;
    mutable std::mutex m_mutex;
    int m_raw = -1;
    std::string m_rawReceived;
    std::atomic<std::size_t> m_rawConnections{0};
    std::atomic<std::size_t> m_httpRequests{0};
};

}  // namespace qdrm::test
