// One recorder per database: a second start of the same program finds the first by the
// lock beside the database, and under the service manager makes the first one go when
// it listens on the second one's port, or else waits for it to end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "LoopbackSocket.h"
#include "NotifyListener.h"
#include "RunningRecorder.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;


// A listening socket on 127.0.0.1 that accepts and counts connections, reads what they
// send and never answers.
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
    // The connections that asked whoever listens here to exit.
    int ExitRequests() const { return m_exitRequests.load(); }

private:
    void Serve() {
        std::vector<std::string> received;
        while (!m_stop) {
            std::vector<pollfd> fds{pollfd{m_fd, POLLIN, 0}};
            for (const int connection : m_connections) fds.push_back(pollfd{connection, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buffer[512];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) continue;
                std::string& text = received[i - 1];
                const bool asked = text.find("/exit") != std::string::npos;
                text.append(buffer, static_cast<std::size_t>(n));
                if (!asked && text.find("/exit") != std::string::npos) ++m_exitRequests;
            }
            if (fds[0].revents & POLLIN) {
                const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                m_connections.push_back(connection);
                received.emplace_back();
                ++m_count;
            }
        }
    }

    int m_fd = -1;
    bool m_listening = false;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_connections;
    std::atomic<int> m_count{0};
    std::atomic<int> m_exitRequests{0};
};

class RecorderSingleInstance : public qdrm::test::RecorderFolder {
protected:
    std::string Refusal(pid_t holder) const {
        return "\n*** ERROR: Another instance of the Quendarium Recorder Service is already running: process " +
               std::to_string(holder) + " holds " + Database().string() + ".lock\n";
    }
};

// The database is guarded, not a port: a second recorder of the same folder, on any
// port, says which process holds it and ends, before it touches the log or the database.
TEST_F(RecorderSingleInstance, ASecondConsoleRecorderOnAnyPortNamesTheHolderAndEndsWithStatusOne) {
    const std::uint16_t port = Hold();
    auto first = Start(port, Hold());
    const auto database = std::filesystem::last_write_time(Database());

    ChildProcess second(Command({"--port=" + std::to_string(Hold()), "--api-port=" + std::to_string(Hold())}));
    EXPECT_EQ(ExitStatus(second), 1) << second.Output();
    EXPECT_NE(second.Output().find(Refusal(first->Pid())), std::string::npos) << second.Output();
    EXPECT_FALSE(std::filesystem::exists(LogFile(1)));
    EXPECT_EQ(TempFolder::Read(LogFile()).find(Tag(second.Pid())), std::string::npos);
    EXPECT_EQ(std::filesystem::last_write_time(Database()), database);

    EXPECT_EQ(CurlBody(port, "/validate"), "OK");
    EXPECT_EQ(Stop(*first), 0);
    EXPECT_NE(TempFolder::Read(LogFile()).find(Tag(first->Pid()) + " RecorderService::OnStop - STOPPED"),
              std::string::npos);
    // Once the first has ended, a start goes ahead.
    auto third = Start(Hold(), Hold());
    EXPECT_EQ(Stop(*third), 0);
}

// Under the service manager a refused start waits, idle, and says so (ending would only
// have it started again). What listens on its port is not the holder, so nobody is asked
// to go; once the holder ends, the start goes on.
TEST_F(RecorderSingleInstance, UnderTheServiceManagerARefusedStartWaitsIdleAndTakesOverOnceTheHolderEnds) {
    auto first = Start(Hold(), Hold());
    const std::uint16_t port = Hold();
    auto other = std::make_unique<SilentPeer>(port);
    ASSERT_TRUE(other->Listening());
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    ChildProcess second(Command({"--port=" + std::to_string(port)}), &environment);
    EXPECT_TRUE(second.WaitForOutput(Refusal(first->Pid()), 30s)) << second.Output();
    EXPECT_EQ(systemd.Receive(), "STATUS=Waiting for process " + std::to_string(first->Pid()) + " to let go of " +
                                     Database().string() + ".lock");
    EXPECT_EQ(systemd.Receive(), "READY=1");
    EXPECT_EQ(other->Connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(LogFile(1)));
    EXPECT_EQ(TempFolder::Read(LogFile()).find(Tag(second.Pid())), std::string::npos);

    other.reset();
    EXPECT_EQ(Stop(*first), 0);
    EXPECT_EQ(systemd.Receive(), "STATUS=");
    for (int i = 0; i < 500 && CurlBody(port, "/validate") != "OK"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(CurlBody(port, "/validate"), "OK");
    second.Signal(SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(second), 0) << second.Output();
}

// A lock file that cannot be opened is no other recorder: under the service manager too,
// the start ends at once with the reason and status 1.
TEST_F(RecorderSingleInstance, ALockThatCannotBeTakenEndsTheStartWithItsReason) {
    std::filesystem::create_directory(Database().string() + ".lock");
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    ChildProcess program(Command({"--port=" + std::to_string(Hold()), "--api-port=" + std::to_string(Hold())}),
                         &environment);
    EXPECT_EQ(ExitStatus(program), 1) << program.Output();
    EXPECT_NE(program.Output().find("*** ERROR: Cannot lock the recorder's database with " + Database().string() +
                                    ".lock: Is a directory"),
              std::string::npos)
        << program.Output();
    EXPECT_EQ(program.Output().find("Another instance"), std::string::npos) << program.Output();
    EXPECT_FALSE(std::filesystem::exists(Database()));
}

// Where nothing can be written (a full disk: here a file size limit of 0), the lock is
// still taken: writing the process id into it is best effort. The recorder runs, and a
// second one is refused as another instance.
TEST_F(RecorderSingleInstance, AProcessIdThatCannotBeWrittenLeavesTheLockTaken) {
    const std::uint16_t port = Hold();
    std::vector<std::string> argv{"/usr/bin/prlimit", "--fsize=0", "--", "/bin/sh", "-c", "trap '' XFSZ; exec \"$0\" \"$@\""};
    for (const std::string& word : Command({"--port=" + std::to_string(port), "--api-port=" + std::to_string(Hold())}))
        argv.push_back(word);
    ChildProcess first(argv);
    std::string answer;
    // It logs nothing, so only its answers tell that it runs; it may also end at once.
    for (int i = 0; i < 1500 && answer.empty(); ++i) {
        if (first.Wait(20ms) != -1) break;
        answer = Curl(port, "/validate");
    }
    EXPECT_NE(answer, "") << first.Output();
    EXPECT_EQ(qdrm::test::TempFolder::Read(Database().string() + ".lock"), "");

    ChildProcess second(Command({"--port=" + std::to_string(Hold()), "--api-port=" + std::to_string(Hold())}));
    EXPECT_EQ(ExitStatus(second), 1) << second.Output();
    EXPECT_NE(second.Output().find(Refusal(0)), std::string::npos) << second.Output();
    EXPECT_EQ(Stop(first), 0) << first.Output();
}

TEST_F(RecorderSingleInstance, StartedByTheServiceManagerItEndsTheOtherOnItsOwnPortNeverOnTheApiPort) {
    const std::uint16_t port = Hold();
    // The silent peer plays the hub API service of both recorders: the default one may be
    // another test's service on this machine.
    const std::uint16_t apiPort = Hold();
    SilentPeer api(apiPort);
    ASSERT_TRUE(api.Listening());
    auto first = Start(port, apiPort);

    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    // The recorder under the service manager is started with its port given.
    ChildProcess second(Command({"--port=" + std::to_string(port), "--api-port=" + std::to_string(apiPort)}),
                        &environment);
    EXPECT_EQ(ExitStatus(*first), 0) << first->Output();
    EXPECT_EQ(systemd.Receive(), "READY=1");
    for (int i = 0; i < 500 && CurlBody(port, "/validate") != "OK"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(CurlBody(port, "/validate"), "OK");
    // Whatever listens on the API port was never asked to go.
    EXPECT_EQ(api.ExitRequests(), 0);
    second.Signal(SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(second), 0) << second.Output();
}

}  // namespace
