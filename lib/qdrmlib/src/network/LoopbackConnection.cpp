#include "qdrmlib/network/LoopbackConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qdrm::lib {

LoopbackConnection::LoopbackConnection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (m_fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

LoopbackConnection::~LoopbackConnection() {
    if (m_fd >= 0) ::close(m_fd);
}

bool LoopbackConnection::Send(std::string_view text) {
    // A partly sent text counts as failure. MSG_NOSIGNAL turns a peer that has closed into an
    // error instead of a SIGPIPE that could end the process.
    return m_connected && ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string LoopbackConnection::Receive(std::chrono::milliseconds limit, std::size_t most) {
    if (!m_connected) return {};
    pollfd readable{m_fd, POLLIN, 0};
    // A timeout, a poll error and a peer that closes without answering all give an empty text.
    if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return {};
    std::string answer(most, '\0');
    const ssize_t n = ::recv(m_fd, answer.data(), answer.size(), 0);
    answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return answer;
}

}  // namespace qdrm::lib
