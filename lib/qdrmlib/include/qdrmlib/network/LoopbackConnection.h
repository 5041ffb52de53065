#pragma once
// A blocking TCP connection to a port of this machine (127.0.0.1): a program's short
// question to another running instance of itself, answered or not within a time limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qdrm::lib {

class LoopbackConnection {
public:
    explicit LoopbackConnection(std::uint16_t port);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool Connected() const { return m_connected; }
    // The whole text sent; false when not connected or the peer is gone.
    bool Send(std::string_view text);
    // Up to `most` bytes of the answer; empty when none came within `limit`.
    std::string Receive(std::chrono::milliseconds limit, std::size_t most = 1024);

private:
    int m_fd;
    bool m_connected = false;
};

}  // namespace qdrm::lib
