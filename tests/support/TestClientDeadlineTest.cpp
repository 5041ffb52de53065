// The test clients end every wait by its limit, against a peer that keeps the connection
// and says nothing, and a wait that ran out leaves the connection to be read on; a child
// that never started is never signalled nor waited for through its pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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
    void Close() {
        ::close(m_connection);
        m_connection = -1;
    }

private:
    int m_listener = -1;
    int m_connection = -1;
    std::uint16_t m_port = 0;
};

// A client of `Client`'s kind connected to a silent peer.
template <class Client>
struct Connection {
    SilentPeer peer;
    Client client{peer.Port()};
    // Whether the client connected and the peer took the connection.
    bool Made() { return peer.Port() != 0 && client.Connected() && peer.Accept(); }
};

// How long `wait` took.
template <class Wait>
std::chrono::milliseconds Timed(Wait wait) {
    const auto start = std::chrono::steady_clock::now();
    wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(TestClientDeadlines, AnHttpClientsWaitsEndByTheirLimitAndTheConnectionReadsOn) {
    Connection<HttpTestClient> connection;
    ASSERT_TRUE(connection.Made());
    auto& [peer, client] = connection;
    // A blocking read would wait for as long as the peer keeps the connection.
    EXPECT_LT(Timed([&] { EXPECT_FALSE(client.Read(1s)); }), 30s);
    EXPECT_LT(Timed([&] { EXPECT_FALSE(client.ClosedByPeer(500ms)); }), 30s);
    ASSERT_TRUE(peer.Say("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const auto answer = client.Read(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "ok");
}

// An answer whose bytes still come when the limit passes: the read of its rest, which the
// read of its first bytes begins, is ended too. (The peer closes 3 s on, so that a read
// that outlives its limit ends and fails the bound rather than the test's time.)
TEST(TestClientDeadlines, AnAnswerThatTricklesPastTheLimitEndsTheReadByIt) {
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        Connection<HttpTestClient> connection;
        ASSERT_TRUE(connection.Made());
        auto& [peer, client] = connection;
        ASSERT_TRUE(peer.Say("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"));
        std::atomic<bool> over{false};
        std::thread trickle([&] {
            const auto end = std::chrono::steady_clock::now() + 100ms;
            while (!over && std::chrono::steady_clock::now() < end && peer.Say("x")) std::this_thread::sleep_for(20us);
            for (int i = 0; i < 300 && !over; ++i) std::this_thread::sleep_for(10ms);
            peer.Close();
        });
        const auto took = Timed([&] { EXPECT_FALSE(client.Read(50ms)); });
        over = true;
        trickle.join();
        ASSERT_LT(took, 2s);
    }
}

// What a read took past its answer is the next answer's, not a close's.
TEST(TestClientDeadlines, BytesReadPastAnAnswerAreNoClose) {
    Connection<HttpTestClient> connection;
    ASSERT_TRUE(connection.Made());
    auto& [peer, client] = connection;
    ASSERT_TRUE(peer.Say("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEXTRA"));
    peer.Close();
    // Both answers are there before the first read.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(client.Read(10s)->body(), "ok");
    std::string more;
    EXPECT_FALSE(client.ClosedByPeer(5s, &more));
    EXPECT_NE(more.find("EXTRA"), std::string::npos) << more;
    const auto second = client.Read(10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body(), "EXTRA");
    EXPECT_TRUE(client.ClosedByPeer(5s));
}

TEST(TestClientDeadlines, AJsonStreamClientsWaitEndsByItsLimitAndTheConnectionReadsOn) {
    Connection<JsonStreamClient> connection;
    ASSERT_TRUE(connection.Made());
    auto& [peer, client] = connection;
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
