// One recorder at a time: a second start of the same program finds the first through the
// recorder's default port, and under the service manager makes the first one go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "NotifyListener.h"
#include "RunningRecorder.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::FreePort;
using qdrm::test::TempFolder;

constexpr std::uint16_t kDefaultPort = 43426;
constexpr const char* kRefusal = "\n*** ERROR: Another instance of the Quendarium Recorder Service is already running\n";

// A listening socket on 127.0.0.1 that accepts and counts connections but never answers.
class SilentPeer {
public:
    explicit SilentPeer(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 8) == 0;
        if (m_listening) m_thread = std::thread([this] { Serve(); });
    }
    ~SilentPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (const int connection : m_connections) ::close(connection);
        ::close(m_fd);
    }
    bool Listening() const { return m_listening; }
    int Connections() const { return m_count.load(); }

private:
    void Serve() {
        while (!m_stop) {
            pollfd listening{m_fd, POLLIN, 0};
            if (::poll(&listening, 1, 50) <= 0) continue;
            const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            m_connections.push_back(connection);
            ++m_count;
        }
    }

    int m_fd = -1;
    bool m_listening = false;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_connections;
    std::atomic<int> m_count{0};
};

// Whether something could bind the port now.
bool PortIsFree(std::uint16_t port) { return SilentPeer(port).Listening(); }

class RecorderSingleInstance : public qdrm::test::RecorderFolder {};

TEST_F(RecorderSingleInstance, ASecondConsoleRecorderSaysSoAndStartsNothing) {
    if (!PortIsFree(kDefaultPort)) GTEST_SKIP() << "port " << kDefaultPort << " is taken on this machine";
    auto first = Start(kDefaultPort, FreePort());
    const std::uint16_t port = FreePort();
    ChildProcess second(Command({"--port=" + std::to_string(port)}));
    ASSERT_TRUE(second.WaitForOutput(kRefusal, 20s)) << second.Output();
    // It waits, idle, until it is stopped; nothing listens on its port.
    EXPECT_EQ(Curl(port, "/validate"), "");
    EXPECT_EQ(Stop(second), 0) << second.Output();
    EXPECT_EQ(TempFolder::Read(LogFile()).find(Tag(second.Pid()) + " QuendariumRecorderService running"),
              std::string::npos);
    EXPECT_EQ(Stop(*first), 0);
}

TEST_F(RecorderSingleInstance, ARecorderOnAnotherPortOrASilentPeerDoesNotHoldUpTheStart) {
    SilentPeer peer(kDefaultPort);
    if (!peer.Listening()) GTEST_SKIP() << "port " << kDefaultPort << " is taken on this machine";
    auto first = Start(FreePort(), FreePort());
    const std::uint16_t port = FreePort();
    const auto started = std::chrono::steady_clock::now();
    auto second = Start(port, FreePort());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(CurlBody(port, "/validate"), "OK");
    EXPECT_EQ(Stop(*second), 0);
    EXPECT_EQ(Stop(*first), 0);
}

TEST_F(RecorderSingleInstance, StartedByTheServiceManagerItEndsTheOtherOnItsOwnPortNeverOnTheApiPort) {
    const std::uint16_t port = FreePort();
    auto first = Start(port, FreePort());
    SilentPeer api(FreePort());
    ASSERT_TRUE(api.Listening());

    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    // The silent peer plays the hub API service; the recorder under the service manager is
    // started with its port given.
    ChildProcess second(Command({"--port=" + std::to_string(port)}), &environment);
    EXPECT_EQ(ExitStatus(*first), 0) << first->Output();
    EXPECT_EQ(systemd.Receive(), "READY=1");
    for (int i = 0; i < 500 && CurlBody(port, "/validate") != "OK"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(CurlBody(port, "/validate"), "OK");
    EXPECT_EQ(api.Connections(), 0);
    ::kill(second.Pid(), SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(second), 0) << second.Output();
}

}  // namespace
