#pragma once
// A port on 127.0.0.1 that the test holds for as long as the object lives: bound, with
// SO_REUSEADDR, but not listening. The system hands a held port to no socket that asks for
// any port (a bind or a connect of any program), so no other test's program can take it;
// a program the test starts on it binds it beside the hold, as every listener here sets
// SO_REUSEADDR too (the services, the recorder, the status console, Python's servers),
// and while nothing listens a connection to it is refused. This is for a program that must
// be told its port (0 means something else to it) and for a port where nothing answers;
// a program that takes port 0 is started on 0 and its log read instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace qdrm::test {

class HeldPort {
public:
    HeldPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return;
        const int yes = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~HeldPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    HeldPort(HeldPort&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_port(std::exchange(other.m_port, 0)) {}
    HeldPort& operator=(HeldPort&&) = delete;
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // 0 when no port could be held.
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace qdrm::test
