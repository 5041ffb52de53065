#pragma once
// A datagram socket in the place of systemd's notification socket: "/path" binds a
// file, "@name" an abstract socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

namespace qdrm::test {

class NotifyListener {
public:
    explicit NotifyListener(const std::string& address) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (address.empty() || address.size() >= sizeof a.sun_path) return;
        std::memcpy(a.sun_path, address.data(), address.size());
        if (address[0] == '@') a.sun_path[0] = '\0';
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
    }
    ~NotifyListener() { ::close(m_fd); }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    bool Bound() const { return m_bound; }
    // The next datagram, or empty when none came within a minute: every caller waits for
    // one that must come (readiness comes after a start, which a loaded machine may hold
    // up for many seconds), so only a missing one makes the wait that long.
    std::string Receive() { return Receive(std::chrono::seconds(60)); }
    // The next datagram that comes within `limit`, or empty.
    std::string Receive(std::chrono::milliseconds limit) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
        char buffer[512];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

}  // namespace qdrm::test
