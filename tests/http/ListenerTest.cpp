// The listener on a port that something else holds: it waits for the port, saying so once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "CapturingAppender.h"
#include "FreePort.h"
#include "HttpTestClient.h"
#include "TestServer.h"

namespace {

// A listening socket on 127.0.0.1:port, closed with the object.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~PortHolder() { Release(); }
    void Release() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    bool Listening() const { return m_listening; }

private:
    int m_fd;
    bool m_listening = false;
};

TEST(Listener, WaitsForItsPortAndLogsTheFailureOnce) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    const std::uint16_t port = qdrm::test::FreePort();
    PortHolder holder(port);
    ASSERT_TRUE(holder.Listening());

    auto factory = std::make_shared<qdrm::test::TestFactory>();
    qdrm::http::SocketConnection::Create(factory, port, 2);
    EXPECT_EQ(qdrm::http::SocketConnection::Instance()->GetListeningPort(), 0);
    // Tries at 100, 300 and 700 ms pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(log.Matching("Error: bind: ").size(), 1u);
    EXPECT_TRUE(log.Matching("Error: accept").empty());

    holder.Release();
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {
        qdrm::test::HttpTestClient client(port);
        const auto answer = client.Connected() ? client.RoundTrip(qdrm::test::HttpTestClient::Get("/json")) : std::nullopt;
        served = answer && answer->body() == "{}\n";
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(log.Matching("Listening on port " + std::to_string(port)).size(), 1u);
    EXPECT_EQ(log.Matching("Error: bind: ").size(), 1u);

    qdrm::http::SocketConnection::Instance()->Shutdown();
    qdrm::http::SocketConnection::Destroy();
}

}  // namespace
