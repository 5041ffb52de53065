#pragma once
// Connections from other computers that send nothing, as a flood opens them: each from a
// source address of the test's network (PrivateNetwork.h) to a service there. The test
// sees which ones the service ended, and opens them again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qdrm::test {

class ConnectionFlood {
public:
    ConnectionFlood(std::string service, std::uint16_t port) : m_service(std::move(service)), m_port(port) {}
    ~ConnectionFlood() {
        for (const int fd : m_flood) ::close(fd);
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // A connection from `source` to the service (both IPv4, or both IPv6), sending
    // nothing; -1 on failure.
    int Open(const std::string& source) const {
        sockaddr_storage from{}, to{};
        const socklen_t length = Endpoint(source, 0, from);
        if (length == 0 || Endpoint(m_service, m_port, to) != length) {
            ADD_FAILURE() << "not addresses of one family: " << source << ", " << m_service;
            return -1;
        }
        const int fd = ::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
            ADD_FAILURE() << source << ": " << std::strerror(errno);
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Adds a connection from `source` to the flood.
    void Connect(const std::string& source) {
        const int fd = Open(source);
        ASSERT_GE(fd, 0);
        m_flood.push_back(fd);
        m_sources.push_back(source);
    }
    static bool EndedByPeer(int fd) {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // The flood's connections from `first` on that the service ended.
    std::size_t Ended(std::size_t first = 0) const {
        std::size_t ended = 0;
        for (std::size_t i = first; i < m_flood.size(); ++i) ended += EndedByPeer(m_flood[i]) ? 1 : 0;
        return ended;
    }
    // Opens again, from the same address, every connection of the flood that the service ended.
    void Reopen() {
        for (std::size_t i = 0; i < m_flood.size(); ++i) {
            if (!EndedByPeer(m_flood[i])) continue;
            ::close(m_flood[i]);
            m_flood[i] = Open(m_sources[i]);
            ASSERT_GE(m_flood[i], 0);
        }
    }
    // Closes the flood's connections that the service ended, and forgets them.
    void DropEnded() {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_flood.size(); ++i) {
            if (EndedByPeer(m_flood[i])) {
                ::close(m_flood[i]);
                continue;
            }
            m_flood[kept] = m_flood[i];
            m_sources[kept++] = m_sources[i];
        }
        m_flood.resize(kept);
        m_sources.resize(kept);
    }
    std::size_t Size() const noexcept { return m_flood.size(); }

private:
    // `address` and `port` as a socket address; its length, 0 when it is no address.
    static socklen_t Endpoint(const std::string& address, std::uint16_t port, sockaddr_storage& out) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            return sizeof(sockaddr_in);
        }
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            return sizeof(sockaddr_in6);
        }
        return 0;
    }

    const std::string m_service;
    const std::uint16_t m_port;
    std::vector<int> m_flood;
    std::vector<std::string> m_sources;
};

}  // namespace qdrm::test
