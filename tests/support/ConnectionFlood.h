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

    // A connection from `source` (IPv4) to the service, sending nothing; -1 on failure.
    int Open(const std::string& source) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, m_service.c_str(), &to.sin_addr);
        to.sin_port = htons(m_port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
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
    const std::string m_service;
    const std::uint16_t m_port;
    std::vector<int> m_flood;
    std::vector<std::string> m_sources;
};

}  // namespace qdrm::test
