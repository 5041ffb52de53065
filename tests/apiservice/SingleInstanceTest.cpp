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
#include "qdrmlib/network/LoopbackConnection.h"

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
    // The connections that asked the instance to exit. Only those count: the port is one
    // the system handed out, which another test may have been given as free a moment
    // before and now try (a recorder looking for the API, a client for a service that
    // is not there).
    int ExitRequests() const { return m_exitRequests.load(); }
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
            std::string text;
            for (int waited = 0; waited < 5000 && !m_stop; waited += 50) {
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, 50) <= 0) continue;
                char buffer[256];
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                const bool asked = text.find("\"qdrm_exit\"") != std::string::npos;
                text.append(buffer, static_cast<std::size_t>(n));
                if (!asked && text.find("\"qdrm_exit\"") != std::string::npos) ++m_exitRequests;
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
    std::atomic<int> m_exitRequests{0};
    std::mutex m_mutex;
    std::string m_received;
};

class SingleInstance : public qdrm::test::ServiceFolder {
protected:
    void SetUp() override {
        ServiceFolder::SetUp();
        ASSERT_NE(m_peer.Port(), 0);
        m_port = "--port=" + std::to_string(m_peer.Port());
        // The first instance; the peer answers on its port unless the test gives it one.
        m_first = std::make_unique<ChildProcess>(Command({FirstPort(), "--telnet-port=off"}));
        ASSERT_TRUE(m_first->WaitForOutput(kConsoleRunning, 20s)) << m_first->Output();
        ASSERT_TRUE(StartLogged(*m_first, "QuendariumApiService running\n"));
    }
    void TearDown() override {
        if (!m_first) return;
        m_first->Signal(SIGTERM);
        EXPECT_EQ(ExitStatus(*m_first), 0) << m_first->Output();
    }
    virtual std::string FirstPort() const { return m_port; }
    std::string Refusal() const {
        return "\n*** ERROR: Another instance of the Quendarium Hub API is already running: process " +
               std::to_string(m_first->Pid()) + " holds " + (Bin() / "QuendariumApiService.lock").string() + "\n";
    }
    // The refused start neither moved the running instance's log aside nor wrote to it.
    void ExpectLogUntouchedBy(const ChildProcess& refused) const {
        EXPECT_FALSE(std::filesystem::exists(LogFile(1)));
        EXPECT_EQ(TempFolder::Read(LogFile()).find("[" + std::to_string(refused.Pid()) + ":"), std::string::npos);
    }

    // "STATUS=" of a start that waits for the first instance to let go of the folder.
    std::string Waiting() const {
        return "STATUS=Waiting for process " + std::to_string(m_first->Pid()) + " to let go of " +
               (Bin() / "QuendariumApiService.lock").string();
    }

    ApiPortPeer m_peer;
    std::string m_port;
    std::unique_ptr<ChildProcess> m_first;
    // The environment of a start by the service manager, whose socket is "notify" in the folder.
    const std::vector<std::string> m_managed{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
};

// The settings folder is guarded, not a port: a second start from the same folder, on the
// same port or another, names the process that holds the folder and ends before it touches
// the log, the settings or the port.
TEST_F(SingleInstance, ASecondConsoleInstanceOnAnyPortNamesTheHolderAndEnds) {
    for (const std::string& port : {m_port, "--port=" + std::to_string(Hold())}) {
        ChildProcess second(Command({port, "--telnet-port=off"}));
        EXPECT_EQ(ExitStatus(second), 1) << second.Output();
        EXPECT_NE(second.Output().find(Refusal()), std::string::npos) << port << "\n" << second.Output();
        ExpectLogUntouchedBy(second);
    }
    EXPECT_EQ(m_peer.ExitRequests(), 0);
    m_first->Signal(SIGTERM);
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
    other.Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(other), 0) << other.Output();
    EXPECT_EQ(m_peer.ExitRequests(), 0);
}

// Under the service manager a start that the holder does not make way for waits, idle,
// and says so (ending would only have it started again): the holder does not listen on
// this start's port, so it is not asked.
TEST_F(SingleInstance, UnderTheServiceManagerARefusedStartWaitsIdleWithoutTouchingTheLog) {
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    ChildProcess second(Command({"--port=" + std::to_string(Hold()), "--telnet-port=off"}), &m_managed);
    EXPECT_TRUE(second.WaitForOutput(Refusal(), 60s)) << second.Output();
    EXPECT_EQ(systemd.Receive(), Waiting());
    EXPECT_EQ(systemd.Receive(), "READY=1");
    second.Signal(SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(second), 0) << second.Output();
    ExpectLogUntouchedBy(second);
    EXPECT_EQ(m_peer.ExitRequests(), 0);
}

// The holder leaves: the start that waited takes the folder and runs.
TEST_F(SingleInstance, UnderTheServiceManagerAWaitingStartTakesOverOnceTheHolderLeaves) {
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    ChildProcess second(Command({"--port=0", "--telnet-port=off"}), &m_managed);
    EXPECT_EQ(systemd.Receive(), Waiting());
    EXPECT_EQ(systemd.Receive(), "READY=1");
    m_first->Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(*m_first), 0) << m_first->Output();
    m_first.reset();
    EXPECT_EQ(systemd.Receive(), "STATUS=");
    EXPECT_TRUE(WaitForLog("[" + std::to_string(second.Pid()) + ":")) << second.Output();
    EXPECT_TRUE(WaitForLog("QuendariumApiService running\n"));
    EXPECT_NE(LoggedPort(), 0);
    second.Signal(SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(second), 0) << second.Output();
}

// The first instance listens on a port of its own, where it hears the request to exit:
// one the system picked, which the second start is then given.
class SingleInstanceOnItsPort : public SingleInstance {
protected:
    void SetUp() override {
        SingleInstance::SetUp();
        if (HasFatalFailure()) return;
        const std::uint16_t port = LoggedPort();
        ASSERT_NE(port, 0) << TempFolder::Read(LogFile());
        m_ownPort = "--port=" + std::to_string(port);
    }
    std::string FirstPort() const override { return "--port=0"; }
    std::string m_ownPort;
};

TEST_F(SingleInstanceOnItsPort, StartedByTheServiceManagerItAsksTheOtherToExitAndStarts) {
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    ChildProcess second(Command({m_ownPort, "--telnet-port=off"}), &m_managed);
    EXPECT_EQ(ExitStatus(*m_first, 60s), 0) << m_first->Output();
    m_first.reset();
    EXPECT_EQ(systemd.Receive(), "READY=1");
    EXPECT_TRUE(WaitForLog("[" + std::to_string(second.Pid()) + ":")) << second.Output();
    EXPECT_TRUE(WaitForLog("QuendariumApiService running\n"));
    second.Signal(SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(second), 0) << second.Output();
}

// A service of another folder that listens on the port of a start by the service manager
// holds nothing that start needs: it is not asked to go, and keeps answering.
TEST_F(SingleInstanceOnItsPort, UnderTheServiceManagerAServiceOfAnotherFolderOnItsPortKeepsRunning) {
    TempFolder elsewhere;
    std::filesystem::create_directories(elsewhere / "bin");
    std::filesystem::copy_file(Executable(), elsewhere / "bin" / "QuendariumApiService");
    ChildProcess other({(elsewhere / "bin" / "QuendariumApiService").string(), "--port=0"});
    const std::filesystem::path otherLog = elsewhere / "bin" / "QuendariumApiService.log";
    std::uint16_t port = 0;
    for (int i = 0; i < 2000 && port == 0; ++i) {
        const std::string log = TempFolder::Read(otherLog);
        if (const std::size_t at = log.find("Listening on port "); at != std::string::npos)
            port = static_cast<std::uint16_t>(std::strtoul(log.c_str() + at + 18, nullptr, 10));
        else
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(port, 0) << other.Output();

    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    ChildProcess second(Command({"--port=" + std::to_string(port), "--telnet-port=off"}), &m_managed);
    EXPECT_EQ(systemd.Receive(), Waiting());
    EXPECT_EQ(systemd.Receive(), "READY=1");
    qdrm::lib::LoopbackConnection connection(port);
    ASSERT_TRUE(connection.Send(R"({"id":0,"jsonrpc":"2.0","method":"qdrm_apiversion"})"));
    const std::string answer = connection.Receive(10s);
    EXPECT_NE(answer.find(R"("result":)"), std::string::npos) << answer;
    EXPECT_EQ(TempFolder::Read(otherLog).find("exit requested"), std::string::npos);

    second.Signal(SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(second), 0) << second.Output();
    other.Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(other), 0) << other.Output();
}

}  // namespace
