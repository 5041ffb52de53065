// The listener on a port that something else holds: it waits for the port, saying so once.
// And a listener whose accepts fail: it pauses on a timer, saying so once per episode.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "HeldPort.h"
#include "HttpTestClient.h"
#include "NoFreeDescriptors.h"
#include "ScopedJobPool.h"
#include "TestServer.h"

namespace {

// A listening socket on 127.0.0.1:port, closed with the object. It binds beside the test's
// hold of the port, as the listener does once it is gone.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int yes = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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
    // Held throughout, so that no other test's socket takes the port once the holder lets go.
    const qdrm::test::HeldPort held;
    const std::uint16_t port = held.Port();
    ASSERT_NE(port, 0);
    PortHolder holder(port);
    ASSERT_TRUE(holder.Listening());

    auto factory = std::make_shared<qdrm::test::TestFactory>();
    qdrm::http::SocketConnection::Create(factory, port, 2);
    EXPECT_EQ(qdrm::http::SocketConnection::Instance()->GetListeningPort(), 0);
    // Tries at 100, 300 and 700 ms pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(log.Matching("Error: bind: ").size(), 1u);
    EXPECT_TRUE(log.Matching("accept failed").empty());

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

// The process runs out of descriptors while a client waits to be accepted: the listener
// pauses on a timer, so the one network thread goes on serving the open connection, and the
// failures are one episode in the log.
TEST(Listener, PausesWhileAcceptsFailWithoutHoldingANetworkThread) {
    if (qdrm::test::NoFreeDescriptors::kTypeChecksNeedADescriptor)
        GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a free descriptor for its type checks";
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    // The timers that end the episode once accepting went quiet.
    const qdrm::test::ScopedJobPool pool;
    auto factory = std::make_shared<qdrm::test::TestFactory>();
    qdrm::http::SessionTiming timing;
    // Past the longest pause between accepts (a second), however slowly a loaded machine
    // runs the test: a shorter quiet time ends the episode between two failed accepts.
    timing.quietEpisode = std::chrono::seconds(3);
    qdrm::http::SocketConnection::Create(factory, 0, 1, timing);
    const std::uint16_t port = qdrm::http::SocketConnection::Instance()->GetListeningPort();
    ASSERT_NE(port, 0);
    qdrm::test::HttpTestClient open(port);
    ASSERT_TRUE(open.Connected());
    ASSERT_TRUE(open.RoundTrip(qdrm::test::HttpTestClient::Get("/json")));
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);

    int answered = 0;
    {
        const qdrm::test::NoFreeDescriptors noneFree;
        ASSERT_TRUE(noneFree.Lowered());
        ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(qdrm::test::Eventually(
            [&] { return !log.Matching("Listener: accept failed with error: Too many open files").empty(); }));
        // A listener that slept in its handler would hold the only network thread, and log
        // each failure, between these answers.
        for (int i = 0; i < 20; ++i) {
            const auto answer = open.RoundTrip(qdrm::test::HttpTestClient::Get("/json"));
            if (answer && answer->body() == "{}\n") ++answered;
        }
    }
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(log.Matching("accept failed").size(), 1u);

    // With descriptors to spare the waiting client is served, and the episode ends.
    const std::string request = "GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    EXPECT_TRUE(qdrm::test::Eventually([&] {
        char buffer[512];
        const ssize_t n = ::recv(waiting, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        return received.find("{}\n") != std::string::npos;
    }));
    ::close(waiting);
    // Accepting has gone without failure for the quiet time the server was given.
    EXPECT_TRUE(qdrm::test::Eventually([&] { return !log.Matching("Listener: accept failed with error: over, after ").empty(); }));
    EXPECT_EQ(log.Matching("Listener: accept failed with error: over, after ").size(), 1u);

    qdrm::http::SocketConnection::Instance()->Shutdown();
    qdrm::http::SocketConnection::Destroy();
}

}  // namespace
