// Whatever an adb server sends back: the first byte picks a host request's reply (status
// and length-prefixed text) or a shell's (status and stream); the rest is the reply.
// Every outcome is a text or a refusal, and a stream never passes its limit.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "battery/AdbTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The socket pair holds the whole reply before it is read.
    if (size == 0 || size > 64 * 1024) return 0;
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) std::abort();
    const ssize_t written = ::write(sockets[1], data + 1, size - 1);
    ::close(sockets[1]);
    if (written != static_cast<ssize_t>(size - 1)) std::abort();
    qdrm::api::AdbServer server;
    server.m_timeout = std::chrono::milliseconds(100);
    server.m_maxReply = 4096;
    qdrm::api::adb::Transport transport(sockets[0], server);
    try {
        transport.VerifyResponse();
        const bool stream = data[0] & 1;
        const std::string reply = stream ? transport.ReadAll() : transport.ReadString();
        if (reply.size() > (stream ? server.m_maxReply : 0xFFFF)) std::abort();
    } catch (const std::exception&) {
        // A refusal, a short reply or a malformed length: the call fails with its text.
    }
    return 0;
}
