// A held port: refused while nothing listens, taken beside the hold by a program that sets
// SO_REUSEADDR, and by nobody else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "HeldPort.h"
#include "LoopbackSocket.h"

namespace qdrm::test {
namespace {

// A bind of 127.0.0.1:port, with SO_REUSEADDR or without; errno's value, 0 when bound.
int BindError(std::uint16_t port, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

TEST(HeldPort, IsRefusedUntilAProgramListensBesideTheHoldAndNobodyElseBindsIt) {
    const HeldPort held;
    const std::uint16_t port = held.Port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(ConnectToLoopback(port), -1);
    // A socket that does not share the port cannot take it.
    EXPECT_EQ(BindError(port, false), EADDRINUSE);

    std::uint16_t bound = 0;
    const int listener = ListenOnLoopback(port, bound);
    ASSERT_GE(listener, 0) << "a listener with SO_REUSEADDR could not bind beside the hold";
    EXPECT_EQ(bound, port);
    const int client = ConnectToLoopback(port);
    EXPECT_GE(client, 0);
    // Once it listens, not even one that shares ports.
    EXPECT_EQ(BindError(port, true), EADDRINUSE);
    if (client >= 0) ::close(client);
    ::close(listener);

    // The program gone, the port is still held.
    EXPECT_EQ(ConnectToLoopback(port), -1);
    EXPECT_EQ(BindError(port, false), EADDRINUSE);
}

}  // namespace
}  // namespace qdrm::test
