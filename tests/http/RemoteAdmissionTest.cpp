// Which connections of other computers the real server ends to make room, in a network of
// the test's own: a connection whose client has begun its next request is at work, even
// once its session has read what came of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"
#include "Eventually.h"
#include "PrivateNetwork.h"
#include "ScopedJobPool.h"
#include "TestServer.h"
#include "qdrmhttp/server/ConnectionAdmission.h"
#include "qdrmhttp/server/SessionLimits.h"

namespace qdrm::test {
namespace {

using namespace std::chrono_literals;

// A client's connection from `source` to the server at kPrivateAddress.
class RemoteClient {
public:
    RemoteClient(const char* source, std::uint16_t port) : m_fd(ConnectFrom(source, port)), m_connected(m_fd >= 0) {}
    ~RemoteClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    bool Send(const std::string& bytes) { return m_connected && SendAll(m_fd, bytes); }
    // The status of the next answer (its head and a body of Content-Length bytes), or 0
    // when the connection closed or nothing came in `limit`.
    int Status(std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t head = m_read.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::size_t length = 0;
                if (const std::size_t at = m_read.find("Content-Length: "); at != std::string::npos && at < head)
                    length = std::stoul(m_read.substr(at + 16));
                if (m_read.size() >= head + 4 + length) {
                    const int status = std::stoi(m_read.substr(9, 3));
                    m_read.erase(0, head + 4 + length);
                    return status;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd poll{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&poll, 1, static_cast<int>(left.count())) <= 0) return 0;
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) return 0;
            m_read.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Whether `marker` came within `limit`; what came up to its end is dropped.
    bool Received(const std::string& marker, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const std::size_t at = m_read.find(marker); at != std::string::npos) {
                m_read.erase(0, at + marker.size());
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd poll{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&poll, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            m_read.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Whether the server closes the connection within `limit`, what it sends meanwhile read.
    bool Closes(std::chrono::milliseconds limit = 10000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd poll{m_fd, POLLIN, 0};
            if (::poll(&poll, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) return true;
            m_read.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // What was read and not taken yet.
    const std::string& Unread() const { return m_read; }

private:
    int m_fd;
    bool m_connected;
    std::string m_read;
};

constexpr const char* kLab = "192.0.2.5";
constexpr const char* kHolder = "192.0.2.6";
const std::string kRequest = "GET /json HTTP/1.1\r\nHost: hubs\r\n";
const std::string kToken = "Authorization: Bearer good\r\n\r\n";

class RemoteAdmission : public ServerFixture {
protected:
    RemoteAdmission() {
        m_security = std::make_shared<ListeningEverywhere>();
        // 24 connections of other computers at most.
        m_maxConnections = 40;
        m_request = 30s;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root (CAP_SYS_ADMIN)";
        std::string why;
        if (!EnterPrivateNetwork(why)) GTEST_SKIP() << why;
        for (const char* address : {kLab, kHolder})
            ASSERT_TRUE(Ip({"addr", "add", std::string(address) + "/24", "dev", "d0"}));
        m_security->m_configured = true;
        m_security->m_grants["good"] = {{}, "org-a", 0};
        m_factory->m_posingAsTls = true;
        StartServer();
    }

    // A known lab's connection is idle with its token. An address holds every other
    // connection of the share, each opened with `open` (answered with `opened`), which is
    // more than its fair part. The first 11 begin their next request with `begin`, which
    // the server reads; the others then make a whole request (`begin` and `rest`, answered
    // with `answered`), so that the 11 have been idle longest. A newcomer of the lab comes
    // and must be answered 200; then each of the 11 sends the `rest` of its request: how
    // many were not answered.
    int LostForANewcomer(const std::string& open, const std::string& opened, const std::string& begin,
                         const std::string& rest, const std::string& answered) {
        RemoteClient lab(kLab, m_port);
        EXPECT_TRUE(lab.Send(kRequest + kToken));
        EXPECT_EQ(lab.Status(), 200);
        std::vector<std::unique_ptr<RemoteClient>> held;
        for (int n = 0; n < 23; ++n) {
            held.push_back(std::make_unique<RemoteClient>(kHolder, m_port));
            EXPECT_TRUE(held.back()->Send(open));
            EXPECT_TRUE(held.back()->Received(opened)) << n;
        }
        constexpr std::size_t kBegun = 11;
        for (std::size_t n = 0; n < kBegun; ++n) EXPECT_TRUE(held[n]->Send(begin));
        // Idleness is told on a coarse clock.
        std::this_thread::sleep_for(100ms);
        for (std::size_t n = kBegun; n < held.size(); ++n) {
            EXPECT_TRUE(held[n]->Send(begin + rest));
            EXPECT_TRUE(held[n]->Received(answered)) << n;
        }
        std::this_thread::sleep_for(500ms);

        RemoteClient newcomer(kLab, m_port);
        EXPECT_TRUE(newcomer.Send(kRequest + kToken));
        EXPECT_EQ(newcomer.Status(), 200) << "a known lab's newcomer was refused";
        int lost = 0;
        for (std::size_t n = 0; n < kBegun; ++n) {
            held[n]->Send(rest);
            if (!held[n]->Received(answered)) ++lost;
        }
        return lost;
    }
};

// A known lab's newcomer may end an idle keep-alive connection of the address that holds
// the most, past its fair part; a client of it that has sent the first part of its next
// request (a header that came in two pieces) goes only after the idle ones, and its
// request is answered.
TEST_F(RemoteAdmission, AConnectionWhoseNextRequestBeganIsNotEndedForANewcomer) {
    EXPECT_EQ(LostForANewcomer(kRequest + kToken, "HTTP/1.1 200", kRequest, kToken, "HTTP/1.1 200"), 0)
        << "requests under way ended for a newcomer";
}

// The same on a WebSocket whose next message came in part.
TEST_F(RemoteAdmission, AWebSocketWhoseNextMessageBeganIsNotEndedForANewcomer) {
    m_factory->m_webSockets = true;
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: hubs\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: jsonrpc\r\n" + kToken;
    // A masked text frame (its mask all zero) with {"handled":true,"n":7}.
    const std::string text = R"({"handled":true,"n":7})";
    const std::string frame = std::string("\x81", 1) + static_cast<char>(0x80 | text.size()) + std::string(4, '\0') + text;
    EXPECT_EQ(LostForANewcomer(upgrade, "HTTP/1.1 101", frame.substr(0, 10), frame.substr(10), R"("n":7)"), 0)
        << "messages under way ended for a newcomer";
}

// A token holder that sends the first byte of its next request with each request (and
// its rest within the request's time limit) has a request under way on every connection
// all the time. What no newcomer may end has a bounded share all the same: a known lab's
// newcomer is answered.
TEST_F(RemoteAdmission, RequestsKeptUnderWayOnEveryConnectionLeaveRoomForAKnownLab) {
    RemoteClient lab(kLab, m_port);
    ASSERT_TRUE(lab.Send(kRequest + kToken));
    ASSERT_EQ(lab.Status(), 200);
    std::vector<std::unique_ptr<RemoteClient>> held;
    for (int n = 0; n < 23; ++n) {
        held.push_back(std::make_unique<RemoteClient>(kHolder, m_port));
        ASSERT_TRUE(held.back()->Send(kRequest + kToken + "G"));
        ASSERT_EQ(held.back()->Status(), 200) << n;
    }
    RemoteClient newcomer(kLab, m_port);
    ASSERT_TRUE(newcomer.Send(kRequest + kToken));
    EXPECT_EQ(newcomer.Status(), 200) << "a known lab's newcomer was refused";
}

// A connection that makes room for a known lab's newcomer ends gently, whatever it is
// doing: an idle keep-alive connection answers its next request 503 with "Retry-After" and
// closes, or closes once idle a few seconds with nothing sent; a request running gets its
// answer, with "Connection: close", and one read but not run yet (its token still being
// checked) a 503; a subscription is closed with "try again later" (1013). The newcomer
// gets in at once.
class GentleEnd : public RemoteAdmission {
protected:
    GentleEnd() {
        // Three connections of other computers at most.
        m_maxConnections = 6;
        m_factory->m_keep = false;
        m_factory->m_webSockets = true;
    }
    void SetUp() override {
        RemoteAdmission::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The lab presents its token once: known from then on.
        Newcomer();
        ExpectAllGone();
    }
    void TearDown() override {
        m_factory->m_gate->Open();
        m_security->ReleaseSlow();
        RemoteAdmission::TearDown();
    }

    // A WebSocket of the holder, subscribed.
    std::unique_ptr<RemoteClient> Subscriber() {
        auto client = std::make_unique<RemoteClient>(kHolder, m_port);
        EXPECT_TRUE(client->Send(kUpgrade + kToken));
        EXPECT_TRUE(client->Received("HTTP/1.1 101"));
        EXPECT_TRUE(client->Send(Frame(R"({"handled":true,"subscribe":true,"n":1})")));
        EXPECT_TRUE(client->Received(R"("n":1)"));
        return client;
    }
    // The known lab's newcomer is answered at once, at the cost of one of the holder's.
    void Newcomer() {
        RemoteClient lab(kLab, m_port);
        EXPECT_TRUE(lab.Send(kRequest + kToken));
        EXPECT_EQ(lab.Status(), 200) << "the lab's newcomer was refused";
    }
    // Nothing of the holder's is left open, once the test's clients went.
    void ExpectAllGone() {
        const auto& admission = http::SocketConnection::Instance()->Admission();
        EXPECT_TRUE(Eventually([&] { return admission.OpenRemote() + admission.Leaving() == 0; }));
    }
    // A masked text frame (its mask all zero).
    static std::string Frame(const std::string& text) {
        return std::string("\x81", 1) + static_cast<char>(0x80 | text.size()) + std::string(4, '\0') + text;
    }

    const std::string kUpgrade =
        "GET / HTTP/1.1\r\nHost: hubs\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: jsonrpc\r\n";
    const qdrm::test::ScopedJobPool m_pool;
};

TEST_F(GentleEnd, AnIdleKeepAliveConnectionClosesOnlyWithNoRequestComing) {
    {
        SCOPED_TRACE("nothing more comes");
        RemoteClient idle(kHolder, m_port);
        // The service's idle moment begins once its answer is written, after this and before
        // the test has read the answer, which a loaded machine may let it do late.
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(idle.Send(kRequest + kToken));
        ASSERT_EQ(idle.Status(), 200);
        const auto first = Subscriber(), second = Subscriber();
        Newcomer();
        EXPECT_TRUE(idle.Closes(20s));
        EXPECT_EQ(idle.Unread(), "");
        EXPECT_GE(std::chrono::steady_clock::now() - asked, http::kIdleBeforeClose) << "closed while it was not idle";
    }
    ExpectAllGone();
    {
        SCOPED_TRACE("its next request comes at once");
        RemoteClient idle(kHolder, m_port);
        const auto first = Subscriber(), second = Subscriber();
        ASSERT_TRUE(idle.Send(kRequest + kToken));
        ASSERT_EQ(idle.Status(), 200);
        Newcomer();
        // Closed before it was written (a loaded computer took longer than the idle moment
        // to let the newcomer in), or answered: never reset under a request.
        if (!idle.Closes(0ms)) {
            ASSERT_TRUE(idle.Send(kRequest + kToken));
            EXPECT_TRUE(idle.Received("HTTP/1.1 503"));
            EXPECT_TRUE(idle.Received("Retry-After: 1\r\n"));
            EXPECT_TRUE(idle.Closes()) << "the connection stays open";
        }
    }
    ExpectAllGone();
    {
        SCOPED_TRACE("its next request begun");
        RemoteClient begun(kHolder, m_port);
        const auto first = Subscriber(), second = Subscriber();
        ASSERT_TRUE(begun.Send(kRequest + kToken));
        ASSERT_EQ(begun.Status(), 200);
        ASSERT_TRUE(begun.Send(kRequest));
        // Idleness is told on a coarse clock.
        std::this_thread::sleep_for(100ms);
        Newcomer();
        ASSERT_TRUE(begun.Send(kToken));
        EXPECT_TRUE(begun.Received("HTTP/1.1 503"));
        EXPECT_TRUE(begun.Received("Retry-After: 1\r\n"));
        EXPECT_TRUE(begun.Closes()) << "the connection stays open";
    }
    ExpectAllGone();
}

TEST_F(GentleEnd, ARequestRunningIsAnsweredAndOneNotRunYetIsRefused) {
    {
        SCOPED_TRACE("running");
        const auto first = Subscriber(), second = Subscriber();
        RemoteClient running(kHolder, m_port);
        ASSERT_TRUE(running.Send("GET /wait HTTP/1.1\r\nHost: hubs\r\n" + kToken));
        ASSERT_TRUE(Eventually([&] { return m_factory->m_gate->Waiting() == 1; }));
        Newcomer();
        m_factory->m_gate->Open();
        EXPECT_TRUE(running.Received("HTTP/1.1 200"));
        EXPECT_TRUE(running.Received("Connection: close\r\n"));
        EXPECT_TRUE(running.Received("waited"));
        EXPECT_TRUE(running.Closes()) << "the connection stays open";
    }
    ExpectAllGone();
    {
        SCOPED_TRACE("its token still being checked");
        const auto first = Subscriber(), second = Subscriber();
        RemoteClient checked(kHolder, m_port);
        ASSERT_TRUE(checked.Send(kRequest + "Authorization: Bearer slow-good\r\n\r\n"));
        ASSERT_TRUE(Eventually([&] { return m_security->SlowWaiting() == 1; }));
        Newcomer();
        m_security->ReleaseSlow();
        EXPECT_TRUE(checked.Received("HTTP/1.1 503"));
        EXPECT_TRUE(checked.Received("Retry-After: 1\r\n"));
        EXPECT_TRUE(checked.Closes()) << "the connection stays open";
    }
    ExpectAllGone();
}

TEST_F(GentleEnd, ASubscriptionIsClosedWithTryAgainLater) {
    const auto oldest = Subscriber();
    const auto second = Subscriber(), third = Subscriber();
    Newcomer();
    // The close frame: 1013.
    EXPECT_TRUE(oldest->Received(std::string("\x88\x02\x03\xf5", 4)));
    // Its client never answers the close: it goes all the same, soon, and no longer counts
    // among those leaving.
    EXPECT_TRUE(oldest->Closes(10s));
    const auto& admission = http::SocketConnection::Instance()->Admission();
    EXPECT_TRUE(Eventually([&] { return admission.Leaving() == 0; }));
    // The others stay.
    EXPECT_TRUE(second->Send(Frame(R"({"handled":true,"n":2})")));
    EXPECT_TRUE(second->Received(R"("n":2)"));
}

}  // namespace
}  // namespace qdrm::test
