// The test clients end every wait by its limit, against a peer that keeps the connection
// and says nothing, and a wait that ran out leaves the connection to be read on; a child
// that never started is never signalled nor waited for through its pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ChildProcess.h"
#include "HttpTestClient.h"
#include "JsonStreamClient.h"
#include "LoopbackSocket.h"

namespace qdrm::test {
namespace {

using namespace std::chrono_literals;

// A peer on 127.0.0.1 that accepts one connection and answers only when told.
class SilentPeer {
public:
    SilentPeer() { m_listener = ListenOnLoopback(0, m_port); }
    ~SilentPeer() {
        if (m_connection >= 0) ::close(m_connection);
        if (m_listener >= 0) ::close(m_listener);
    }
    std::uint16_t Port() const { return m_port; }
    bool Accept() { return (m_connection = AcceptWithin(m_listener, 10000)) >= 0; }
    bool Say(const std::string& text) { return SendAll(m_connection, text); }

private:
    int m_listener = -1;
    int m_connection = -1;
    std::uint16_t m_port = 0;
};

// How long `wait` took.
template <class Wait>
std::chrono::milliseconds Timed(Wait wait) {
    const auto start = std::chrono::steady_clock::now();
    wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(TestClientDeadlines, AnHttpClientsWaitsEndByTheirLimitAndTheConnectionReadsOn) {
    SilentPeer peer;
    ASSERT_NE(peer.Port(), 0);
    HttpTestClient client(peer.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(peer.Accept());
    // A blocking read would wait for as long as the peer keeps the connection.
    EXPECT_LT(Timed([&] { EXPECT_FALSE(client.Read(1s)); }), 30s);
    EXPECT_LT(Timed([&] { EXPECT_FALSE(client.ClosedByPeer(500ms)); }), 30s);
    ASSERT_TRUE(peer.Say("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const auto answer = client.Read(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "ok");
}

TEST(TestClientDeadlines, AJsonStreamClientsWaitEndsByItsLimitAndTheConnectionReadsOn) {
    SilentPeer peer;
    ASSERT_NE(peer.Port(), 0);
    JsonStreamClient client(peer.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(peer.Accept());
    EXPECT_LT(Timed([&] { EXPECT_FALSE(client.Next(500ms)); }), 30s);
    ASSERT_TRUE(peer.Say(R"({"n":1})"));
    EXPECT_EQ(client.Next(10s), R"({"n":1})");
}

TEST(TestClientDeadlines, AChildThatNeverStartedIsNeitherSignalledNorWaitedForThroughItsPid) {
    ChildProcess missing({"/nonexistent/program"});
    // posix_spawn may start the child and fail its exec (exit 127) or fail at once.
    if (missing.Pid() > 0) {
        EXPECT_NE(missing.Wait(10s), -1);
    } else {
        EXPECT_EQ(missing.Signal(0), -1);
        EXPECT_EQ(missing.Wait(10s), -1);
    }
    // Reaped or never started: nothing is signalled.
    EXPECT_EQ(missing.Signal(SIGTERM), -1);
}

}  // namespace
}  // namespace qdrm::test
