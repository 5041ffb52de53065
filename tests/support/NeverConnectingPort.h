#pragma once
// A port on 127.0.0.1 where a connection never completes: a listener that never accepts,
// its queue filled by a connection of its own, so that the kernel drops every further
// SYN as a peer behind a firewall that drops them would.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "LoopbackSocket.h"

namespace qdrm::test {

class NeverConnectingPort {
public:
    NeverConnectingPort() {
        m_listener = ListenOnLoopback(0, m_port, 0);
        if (m_listener < 0) return;
        // A listener of backlog 0 holds one connection; the probe's must then hang.
        m_filler = Connect(false);
        m_probe = Connect(true);
        pollfd entry{m_probe, POLLOUT, 0};
        if (m_filler < 0 || m_probe < 0 || ::poll(&entry, 1, 300) != 0) m_port = 0;
    }
    ~NeverConnectingPort() {
        for (const int fd : {m_probe, m_filler, m_listener})
            if (fd >= 0) ::close(fd);
    }
    NeverConnectingPort(const NeverConnectingPort&) = delete;
    NeverConnectingPort& operator=(const NeverConnectingPort&) = delete;

    // 0 when no such port could be made.
    std::uint16_t Port() const { return m_port; }

private:
    // A connection to the port; `pending` starts it without waiting for it to complete.
    int Connect(bool pending) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (pending ? SOCK_NONBLOCK : 0), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        const int done = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (fd >= 0 && (done == 0 || (pending && errno == EINPROGRESS))) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    int m_listener = -1;
    int m_filler = -1;
    int m_probe = -1;
    std::uint16_t m_port = 0;
};

}  // namespace qdrm::test
