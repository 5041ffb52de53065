#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "ChildProcess.h"
#include "LoopbackSocket.h"
#include "NotifyListener.h"
#include "ServiceFolder.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;

constexpr const char* kConsoleRunning = "Running service as console application - Press Ctrl-C to quit";

// Plays the API port of the instance that runs first: keeps what each connection sent
// and answers as the API would.
class ApiPortPeer {
public:
    ApiPortPeer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ApiPortPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }

    std::uint16_t Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }
    // What the first connection sent, once it has closed or 10 s have passed.
    std::string Received() {
        for (int i = 0; i < 1000 && !m_done; ++i) std::this_thread::sleep_for(10ms);
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    void Serve() {
        while (!m_stop) {
            const int connection = qdrm::test::AcceptWithin(m_fd, 50);
            if (connection < 0) continue;
            ++m_connections;
            std::string text;
            for (int waited = 0; waited < 5000 && !m_stop; waited += 50) {
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, 50) <= 0) continue;
                char buffer[256];
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                text.append(buffer, static_cast<std::size_t>(n));
                if (text.back() == '}') {
                    const std::string answer = R"({"id":0,"jsonrpc":"2.0","result":[3,24]})";
                    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
            }
            ::close(connection);
            std::lock_guard lock(m_mutex);
            if (!m_done) m_received = text;
            m_done = true;
        }
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::string m_received;
};

class SingleInstance : public qdrm::test::ServiceFolder {
protected:
    void SetUp() override {
        ServiceFolder::SetUp();
        ASSERT_NE(m_peer.Port(), 0);
        m_port = "--port=" + std::to_string(m_peer.Port());
        // The first instance; the peer answers on its port.
        m_first = std::make_unique<ChildProcess>(Command({m_port, "--telnet-port=off"}));
        ASSERT_TRUE(m_first->WaitForOutput(kConsoleRunning, 20s)) << m_first->Output();
        ASSERT_TRUE(WaitForLog("QuendariumApiService running\n"));
    }
    void TearDown() override {
        if (!m_first) return;
        ::kill(m_first->Pid(), SIGTERM);
        EXPECT_EQ(ExitStatus(*m_first), 0) << m_first->Output();
    }

    ApiPortPeer m_peer;
    std::string m_port;
    std::unique_ptr<ChildProcess> m_first;
};

TEST_F(SingleInstance, ASecondConsoleInstanceSaysSoAndEnds) {
    ChildProcess second(Command({m_port, "--telnet-port=off"}));
    EXPECT_EQ(ExitStatus(second), 1) << second.Output();
    EXPECT_NE(second.Output().find("\n*** ERROR: Another instance of the Quendarium Hub API is already running on " +
                                   std::to_string(m_peer.Port()) + "\n"),
              std::string::npos)
        << second.Output();
    EXPECT_EQ(m_peer.Received(), R"({"id":0,"jsonrpc":"2.0","method":"qdrm_apiversion"})");
    // Nothing was started, and the log was not touched: the running instance writes on in
    // its file, which the refused start neither moved aside nor wrote to.
    EXPECT_FALSE(std::filesystem::exists(LogFile(1)));
    EXPECT_EQ(TempFolder::Read(LogFile()).find("[" + std::to_string(second.Pid()) + ":"), std::string::npos);
    ::kill(m_first->Pid(), SIGTERM);
    EXPECT_EQ(ExitStatus(*m_first), 0) << m_first->Output();
    EXPECT_TRUE(TempFolder::Read(LogFile()).ends_with("QuendariumApiService stopped (exit status 0)\n"));
    m_first.reset();
}

TEST_F(SingleInstance, AnotherProgramOnThePortDoesNotCount) {
    // The same port, but this instance's own copy of the program is alone.
    qdrm::test::TempFolder elsewhere;
    std::filesystem::create_directories(elsewhere / "bin");
    std::filesystem::copy_file(Executable(), elsewhere / "bin" / "QuendariumApiService");
    ChildProcess other({(elsewhere / "bin" / "QuendariumApiService").string(), m_port, "--telnet-port=off"});
    ASSERT_TRUE(other.WaitForOutput(kConsoleRunning, 20s)) << other.Output();
    for (int i = 0; i < 2000 && TempFolder::Read(elsewhere / "bin" / "QuendariumApiService.log").find("running\n") ==
                                    std::string::npos;
         ++i)
        std::this_thread::sleep_for(10ms);
    ::kill(other.Pid(), SIGTERM);
    EXPECT_EQ(ExitStatus(other), 0) << other.Output();
    EXPECT_EQ(m_peer.Connections(), 0);
}

TEST_F(SingleInstance, StartedByTheServiceManagerItAsksTheOtherToExitAndStarts) {
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    ChildProcess second(Command({m_port, "--telnet-port=off"}), &environment);
    EXPECT_EQ(systemd.Receive(), "READY=1");
    EXPECT_EQ(m_peer.Received(), R"({"id":0,"jsonrpc":"2.0","method":"qdrm_exit"})");
    ::kill(second.Pid(), SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(second), 0) << second.Output();
}

}  // namespace
