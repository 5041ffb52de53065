#pragma once
// Plain-socket pieces of the in-test servers and their clients: a listener on 127.0.0.1, a
// connection to it, an accept that waits a while, and a whole write.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qdrm::test {

// A listening socket on 127.0.0.1 at `port` (0: any free one), and the port it got;
// -1 when it could not be made.
inline int ListenOnLoopback(std::uint16_t port, std::uint16_t& bound, int backlog = 16) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    bound = ntohs(address.sin_port);
    return listener;
}

// A connection to 127.0.0.1 at `port`, reading into no more than `receiveBuffer` bytes of
// the system's when one is given (a peer that soon takes nothing more); -1 on failure.
inline int ConnectToLoopback(std::uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection accepted on `listener` within `timeoutMs`; -1 when none came, so that a
// server's loop can look at its stop flag between waits.
inline int AcceptWithin(int listener, int timeoutMs) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Writes all of `text` unless the peer goes; false then.
inline bool SendAll(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qdrm::test
