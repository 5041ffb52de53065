// A connection of another computer ended at each step of its WebSocket upgrade, over plain
// TCP and TLS, in a network of the test's own: by the removal of what it held (every
// connection revoked at once) or to make room for a known lab's newcomer. The end reaches
// whichever session owns the connection at that moment, the hand-over from the HTTP session
// to the WebSocket one included: no run crashes, every ended connection closes, and the
// server counts no more and no fewer connections than the sockets it holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Eventually.h"
#include "LoopbackSocket.h"
#include "PrivateNetwork.h"
#include "TempFolder.h"
#include "TestServer.h"
#include "qdrmhttp/server/ConnectionAdmission.h"
#include "server/WebSocketSession.h"

namespace qdrm::test {
namespace {

using namespace std::chrono_literals;
using http::ssl::g_betweenHandOverSteps;

constexpr const char* kUpgrader = "192.0.2.6";
constexpr const char* kKnownLab = "192.0.2.5";

// One client connection from `source` to the server at kPrivateAddress, over TLS when
// `tls` is given (no certificate check: the test trusts its own server).
class Peer {
public:
    Peer(const char* source, std::uint16_t port, SSL_CTX* tls)
        : m_fd(ConnectFrom(source, port)), m_connected(m_fd >= 0) {
        // A read that the poll below let through never waits long for the rest of a record.
        const timeval wait{2, 0};
        if (m_connected) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (tls) {
            m_tls = SSL_new(tls);
            SSL_set_fd(m_tls, m_fd);
        }
    }
    ~Peer() {
        if (m_tls) SSL_free(m_tls);
        if (m_fd >= 0) ::close(m_fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connected() const { return m_connected; }
    // The TLS handshake; true at once over plain TCP.
    bool Handshake() { return !m_tls || (m_connected && SSL_connect(m_tls) == 1); }
    bool Send(const std::string& bytes) {
        if (!m_tls) return m_connected && SendAll(m_fd, bytes);
        return SSL_write(m_tls, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Whether `marker` came within `limit`; what came up to its end is taken.
    bool Received(const std::string& marker, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const std::size_t at = m_read.find(marker); at != std::string::npos) {
                m_read.erase(0, at + marker.size());
                return true;
            }
            if (!ReadSome(until)) return false;
        }
    }
    // Whether the connection closes within `limit`, what comes meanwhile read and a
    // WebSocket close frame answered with one, as any client does.
    bool Closes(std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (ReadSome(until)) TakeFrames();
        TakeFrames();
        return m_closed;
    }
    // The code of the close frame the server sent (0: none came).
    int CloseCode() const { return m_closeCode; }

private:
    // Reads what comes before `until`; false once the connection closed or nothing came.
    bool ReadSome(std::chrono::steady_clock::time_point until) {
        if (m_closed) return false;
        char buffer[4096];
        if (!m_tls || SSL_pending(m_tls) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd entry{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        }
        const int got = m_tls ? SSL_read(m_tls, buffer, sizeof buffer)
                              : static_cast<int>(::recv(m_fd, buffer, sizeof buffer, 0));
        if (got <= 0) {
            m_closed = true;
            return false;
        }
        m_read.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // The WebSocket frames whole in what was read past the handshake's answer.
    void TakeFrames() {
        const std::size_t head = m_read.find("\r\n\r\n");
        if (m_read.starts_with("HTTP/1.1 ") && head != std::string::npos) m_read.erase(0, head + 4);
        while (m_read.size() >= 2 && !m_read.starts_with("HTTP/")) {
            const auto length = static_cast<std::size_t>(static_cast<unsigned char>(m_read[1]) & 0x7f);
            if (length > 125 || m_read.size() < 2 + length) return;
            if ((static_cast<unsigned char>(m_read[0]) & 0x0f) == 0x8 && !m_answeredClose) {
                m_closeCode = length >= 2 ? (static_cast<unsigned char>(m_read[2]) << 8 | static_cast<unsigned char>(m_read[3]))
                                          : 1005;
                // A masked close frame (its mask all zero) that echoes nothing.
                Send(std::string("\x88\x80\0\0\0\0", 6));
                m_answeredClose = true;
            }
            m_read.erase(0, 2 + length);
        }
    }

    int m_fd;
    SSL* m_tls = nullptr;
    bool m_connected;
    bool m_closed = false;
    bool m_answeredClose = false;
    int m_closeCode = 0;
    std::string m_read;
};

// The steps of an upgrade at which the connection is ended.
enum class Step {
    // Connected; nothing sent (for TLS: before its hello).
    Connected,
    // TLS only: the handshake done, nothing of the request sent.
    TlsOpen,
    // A part of the upgrade request sent.
    RequestBegun,
    // The whole request sent: the server checks the token, answers and hands over.
    RequestSent,
    // The server paused in the hand-over, between its steps.
    HandingOver,
    // The handshake's answer read.
    Open,
    // A text answered.
    Answered,
};

const char* Name(Step step) {
    switch (step) {
        case Step::Connected: return "connected";
        case Step::TlsOpen: return "TLS open";
        case Step::RequestBegun: return "request begun";
        case Step::RequestSent: return "request sent";
        case Step::HandingOver: return "handing over";
        case Step::Open: return "open";
        case Step::Answered: return "answered";
    }
    return "?";
}

// Where the hand-over waits for the test.
struct HandOverPause {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool go = false;

    static HandOverPause& Instance() {
        static HandOverPause pause;
        return pause;
    }
    static void Wait() {
        HandOverPause& pause = Instance();
        std::unique_lock lock(pause.mutex);
        pause.reached = true;
        pause.changed.notify_all();
        // Bounded: a test that failed before it let the hand-over go ends all the same.
        pause.changed.wait_for(lock, 60s, [&pause] { return pause.go; });
    }
    bool Reached() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return reached; });
    }
    void Go() {
        std::lock_guard lock(mutex);
        go = true;
        changed.notify_all();
    }
    void Reset() {
        std::lock_guard lock(mutex);
        reached = go = false;
    }
};

// The server's sockets of connections (not its listener), as the system lists them.
std::size_t SocketsHeld(std::uint16_t port) {
    std::size_t held = 0;
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            // Not the listener, and still a socket of the process (an orphan has no inode).
            if (state != "0A" && inode != "0") ++held;
        }
    }
    return held;
}

class UpgradeEnd : public ServerFixture, public testing::WithParamInterface<bool> {
protected:
    UpgradeEnd() {
        m_security = std::make_shared<ListeningEverywhere>();
        // Three connections of other computers at most.
        m_maxConnections = 6;
        m_request = 30s;
    }
    void SetUp() override {
        // A peer that writes after the server ended its connection meets a closed socket:
        // OpenSSL writes without MSG_NOSIGNAL, so the write fails rather than end the test.
        ::signal(SIGPIPE, SIG_IGN);
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root (CAP_SYS_ADMIN)";
        std::string why;
        if (!EnterPrivateNetwork(why)) GTEST_SKIP() << why;
        for (const char* address : {kKnownLab, kUpgrader})
            ASSERT_TRUE(Ip({"addr", "add", std::string(address) + "/24", "dev", "d0"}));
        const std::string key = (m_folder / "key.pem").string(), certificate = (m_folder / "cert.pem").string();
        ChildProcess::OutputOf({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                "-out", certificate, "-days", "1", "-subj", "/CN=service"},
                               std::chrono::seconds(60));
        ASSERT_TRUE(std::filesystem::exists(certificate));
        m_security->m_context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        m_security->m_context->use_certificate_chain_file(certificate);
        m_security->m_context->use_private_key_file(key, boost::asio::ssl::context::pem);
        m_security->m_configured = true;
        m_security->m_grants["good"] = {{}, "org-a", 0};
        // Plain connections count as TLS ones, so that they reach the token check too.
        m_factory->m_posingAsTls = true;
        m_factory->m_webSockets = true;
        // Each connection goes with its session, which then releases its place.
        m_factory->m_keep = false;
        m_client = SSL_CTX_new(TLS_client_method());
        StartServer();
        // The lab presents its token once: its address is known from then on.
        auto lab = Connect(kKnownLab);
        ASSERT_TRUE(lab->Send(kRequest));
        ASSERT_TRUE(lab->Received("HTTP/1.1 200"));
        lab.reset();
        ASSERT_TRUE(Eventually([&] { return Counted() == 0; })) << Counted();
    }
    void TearDown() override {
        g_betweenHandOverSteps.store(nullptr);
        HandOverPause::Instance().Go();
        ServerFixture::TearDown();
        if (m_client) SSL_CTX_free(m_client);
    }

    std::unique_ptr<Peer> Connect(const char* source) {
        auto peer = std::make_unique<Peer>(source, m_port, GetParam() ? m_client : nullptr);
        EXPECT_TRUE(peer->Connected()) << source;
        EXPECT_TRUE(peer->Handshake()) << source;
        return peer;
    }
    std::size_t Counted() const {
        const auto& admission = http::SocketConnection::Instance()->Admission();
        return admission.OpenRemote() + admission.Leaving();
    }
    // The server counts the sockets it holds, no more and no fewer.
    void ExpectCountedAsHeld() {
        std::size_t counted = 0, held = 0;
        EXPECT_TRUE(Eventually([&] { return (counted = Counted()) == (held = SocketsHeld(m_port)); }))
            << counted << " counted, " << held << " held";
    }

    // An upgrade from kUpgrader taken to `step`, and ended there by `end`; true when the
    // upgrading connection itself must have ended.
    void EndAt(Step step, const std::function<void()>& end, bool mustEndTheUpgrade) {
        SCOPED_TRACE(Name(step));
        HandOverPause& pause = HandOverPause::Instance();
        pause.Reset();
        const std::string upgrade =
            "GET / HTTP/1.1\r\nHost: hubs\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: jsonrpc\r\nAuthorization: Bearer good\r\n\r\n";
        auto peer = std::make_unique<Peer>(kUpgrader, m_port, GetParam() ? m_client : nullptr);
        ASSERT_TRUE(peer->Connected());
        if (step != Step::Connected) {
            ASSERT_TRUE(peer->Handshake());
        }
        if (step == Step::RequestBegun) {
            ASSERT_TRUE(peer->Send(upgrade.substr(0, 20)));
        }
        if (step == Step::HandingOver) g_betweenHandOverSteps.store(&HandOverPause::Wait);
        if (step >= Step::RequestSent) {
            ASSERT_TRUE(peer->Send(upgrade));
        }
        if (step == Step::HandingOver) {
            ASSERT_TRUE(pause.Reached()) << "the hand-over never came";
        }
        if (step >= Step::Open) {
            ASSERT_TRUE(peer->Received("HTTP/1.1 101"));
        }
        if (step == Step::Answered) {
            const std::string text = R"({"handled":true,"n":7})";
            ASSERT_TRUE(peer->Send(std::string("\x81", 1) + static_cast<char>(0x80 | text.size()) + std::string(4, '\0') +
                                   text));
            ASSERT_TRUE(peer->Received(R"("n":7)"));
        }
        // A revocation reaches the connections the server registered: one that sent a byte is,
        // once its protocol was told.
        if (step != Step::Connected) {
            EXPECT_TRUE(Eventually([] {
                for (const auto& [endpoint, connection] : http::SocketConnectionInterface::GetAllConnections())
                    if (endpoint.address().to_string().ends_with(kUpgrader)) return true;
                return false;
            }));
        }
        end();
        g_betweenHandOverSteps.store(nullptr);
        pause.Go();
        if (mustEndTheUpgrade) {
            EXPECT_TRUE(peer->Closes()) << "the ended connection stays open";
        }
        ExpectCountedAsHeld();
        peer.reset();
    }

    // Ends every connection at once, as the removal of its organisation does.
    static void RevokeAll() {
        http::SocketConnection::RevokeConnections([](const http::SocketConnectionInterface&) { return true; });
    }

    const std::string kRequest = "GET /json HTTP/1.1\r\nHost: hubs\r\nAuthorization: Bearer good\r\n\r\n";
    TempFolder m_folder;
    SSL_CTX* m_client = nullptr;
};

// A connection that has sent nothing is not yet a connection of any protocol, and no
// revocation reaches it: it is taken from the first step it may have reached.
TEST_P(UpgradeEnd, EndedByARevocationAtEachStep) {
    for (Step step : {Step::TlsOpen, Step::RequestBegun, Step::RequestSent, Step::HandingOver,
                      Step::Open, Step::Answered}) {
        if (step == Step::TlsOpen && !GetParam()) continue;
        EndAt(step, RevokeAll, true);
        EXPECT_TRUE(Eventually([&] { return Counted() == 0 && SocketsHeld(m_port) == 0; }));
    }
}

// Two subscribers of the upgrading connection's address fill the share beside it; a
// newcomer of the known lab makes room. Whatever it ends closes; in the hand-over, the
// upgrading connection (idle with its token, the others subscribed) is the one.
TEST_P(UpgradeEnd, EndedToMakeRoomAtEachStep) {
    for (Step step : {Step::Connected, Step::TlsOpen, Step::RequestBegun, Step::RequestSent, Step::HandingOver,
                      Step::Open, Step::Answered}) {
        if (step == Step::TlsOpen && !GetParam()) continue;
        std::vector<std::unique_ptr<Peer>> subscribers;
        for (int n = 0; n < 2; ++n) {
            subscribers.push_back(Connect(kUpgrader));
            ASSERT_TRUE(subscribers.back()->Send(
                "GET / HTTP/1.1\r\nHost: hubs\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Protocol: jsonrpc\r\nAuthorization: Bearer good\r\n\r\n"));
            ASSERT_TRUE(subscribers.back()->Received("HTTP/1.1 101"));
            const std::string text = R"({"handled":true,"subscribe":true,"n":1})";
            ASSERT_TRUE(subscribers.back()->Send(std::string("\x81", 1) + static_cast<char>(0x80 | text.size()) +
                                                 std::string(4, '\0') + text));
            ASSERT_TRUE(subscribers.back()->Received(R"("n":1)"));
        }
        std::unique_ptr<Peer> newcomer;
        EndAt(
            step,
            [&] {
                newcomer = Connect(kKnownLab);
                EXPECT_TRUE(newcomer->Send(kRequest));
                EXPECT_TRUE(newcomer->Received("HTTP/1.1 200")) << "the lab's newcomer was refused";
            },
            step == Step::HandingOver);
        subscribers.clear();
        newcomer.reset();
        EXPECT_TRUE(Eventually([&] { return Counted() == 0 && SocketsHeld(m_port) == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, UpgradeEnd, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace qdrm::test
