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
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"
#include "ScriptedAnswer.h"

namespace qdrm::test {

class ScriptedHttpServer {
public:
    using Answer = ScriptedAnswer;
    using Handler = std::function<Answer(const std::string& target)>;

    explicit ScriptedHttpServer(Handler handler) : m_handler(std::move(handler)) {
        // Room for every connection of a client that asks many at once while this one
        // thread is kept from accepting: past the queue, the system drops a connection's
        // handshake and tries it again only a second or more later.
        m_listener = ListenOnLoopback(0, m_port, kBacklog);
        if (m_listener < 0) return;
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
    static constexpr int kBacklog = 256;

    void Serve() {
        while (!m_stop) {
            const int fd = AcceptWithin(m_listener, 20);
            if (fd < 0) continue;
            Handle(fd);
        }
    }
    void Handle(int fd) {
        const std::string target = ReadScriptedRequest(fd).Target();
        {
            std::lock_guard lock(m_mutex);
            m_targets.push_back(target);
        }
        const Answer answer = m_handler(target);
        if (answer.silent) {
            m_silent.push_back(fd);
            return;
        }
        SendScriptedAnswer(fd, answer, "HTTP/1.0");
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
