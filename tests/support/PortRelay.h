#pragma once
// A port of the test's own on 127.0.0.1, picked by the system and held for the relay's
// life, whose connections are carried to a program's port, which may change: a client
// that knows one port follows a program restarted on another port the system picked.
// A connection that finds the program gone is reset, as a refused one would be; one the
// program or the client ends is ended on the other side too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace qdrm::test {

class PortRelay {
public:
    explicit PortRelay(std::uint16_t target) : m_target(target) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 64) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        if (m_port != 0 && m_wake >= 0) m_thread = std::thread([this] { Run(); });
    }
    ~PortRelay() {
        const std::uint64_t one = 1;
        if (m_thread.joinable()) {
            [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
            m_thread.join();
        }
        for (const auto& [client, program] : m_pairs) {
            ::close(client);
            ::close(program);
        }
        if (m_wake >= 0) ::close(m_wake);
        if (m_listener >= 0) ::close(m_listener);
    }
    PortRelay(const PortRelay&) = delete;
    PortRelay& operator=(const PortRelay&) = delete;

    // The relay's port; 0 when it could not be had.
    std::uint16_t Port() const { return m_port; }
    // Connections from now on go to `target`; with 0, to nobody (they are reset).
    void Retarget(std::uint16_t target) { m_target = target; }

private:
    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    // Ends a connection with a reset, as a port nobody listens on answers.
    static void Reset(int fd) {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
    }
    static bool WriteAll(int fd, const char* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    void Accept() {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const std::uint16_t target = m_target.load();
        const int program = target == 0 ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(target);
        if (program < 0 || ::connect(program, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (program >= 0) ::close(program);
            Reset(client);
            return;
        }
        m_pairs.emplace_back(client, program);
    }
    void Run() {
        std::vector<pollfd> fds;
        while (true) {
            fds.assign({pollfd{m_wake, POLLIN, 0}, pollfd{m_listener, POLLIN, 0}});
            for (const auto& [client, program] : m_pairs) {
                fds.push_back(pollfd{client, POLLIN, 0});
                fds.push_back(pollfd{program, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            // Each pair's bytes are carried across; a pair with an end that closed or failed goes.
            std::vector<std::pair<int, int>> kept;
            for (std::size_t i = 0; i < m_pairs.size(); ++i) {
                const auto [client, program] = m_pairs[i];
                bool open = true;
                for (const auto& [from, to, revents] :
                     {std::tuple{client, program, fds[2 + 2 * i].revents},
                      std::tuple{program, client, fds[3 + 2 * i].revents}}) {
                    if (!open || revents == 0) continue;
                    char buffer[65536];
                    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                    open = n > 0 && WriteAll(to, buffer, static_cast<std::size_t>(n));
                }
                if (open) {
                    kept.emplace_back(client, program);
                } else {
                    ::close(client);
                    ::close(program);
                }
            }
            m_pairs = std::move(kept);
            if (fds[1].revents & POLLIN) Accept();
        }
    }

    std::atomic<std::uint16_t> m_target;
    int m_listener = -1;
    int m_wake = -1;
    std::uint16_t m_port = 0;
    // Each connection: the client's end and the program's.
    std::vector<std::pair<int, int>> m_pairs;
    std::thread m_thread;
};

}  // namespace qdrm::test
