// The relay a test holds between two programs: a client that reads nothing holds up only
// its own connection, what the relay holds for it is capped, and what an end sent before
// it closed is passed on before the other end is closed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"
#include "PortRelay.h"

namespace qdrm::test {
namespace {

using namespace std::chrono_literals;

// A program behind the relay: it answers "big" with `m_bigSize` bytes, as many as the
// relay takes, then closes when `m_closeAfterBig`; any other line it echoes.
class Program {
public:
    Program() {
        m_listener = ListenOnLoopback(0, m_port);
        if (m_listener >= 0) m_thread = std::thread([this] { Serve(); });
    }
    ~Program() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (const int fd : m_connections) ::close(fd);
        if (m_listener >= 0) ::close(m_listener);
    }
    std::uint16_t Port() const { return m_port; }
    // Bytes of the big answer the relay has taken so far.
    std::size_t BigSent() const { return m_bigSent.load(); }
    // Whether the big answer has been stuck for a while: the relay takes no more.
    bool BigStuck() const { return m_bigStuck.load(); }

    std::size_t m_bigSize = 64 * 1024 * 1024;
    bool m_closeAfterBig = false;

private:
    void Serve() {
        while (!m_stop) {
            const int fd = AcceptWithin(m_listener, 50);
            if (fd < 0) continue;
            m_connections.push_back(fd);
            m_workers.emplace_back([this, fd] { Answer(fd); });
        }
        for (auto& worker : m_workers) worker.join();
    }
    void Answer(int fd) {
        std::string line;
        while (!m_stop) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            char c = 0;
            if (::recv(fd, &c, 1, 0) != 1) return;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line != "big") {
                if (!SendAll(fd, line + "\n")) return;
                line.clear();
                continue;
            }
            SendBig(fd);
            if (m_closeAfterBig) ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
    // Writes the big answer as far as it goes; stuck once no byte went for 2 s.
    void SendBig(int fd) {
        const std::string chunk(64 * 1024, 'x');
        auto progress = std::chrono::steady_clock::now();
        while (!m_stop && m_bigSent < m_bigSize) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 50) > 0) {
                const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), m_bigSize - m_bigSent),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) return;
                if (n > 0) {
                    m_bigSent += static_cast<std::size_t>(n);
                    progress = std::chrono::steady_clock::now();
                    continue;
                }
            }
            if (std::chrono::steady_clock::now() - progress > 2s) m_bigStuck = true;
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_workers;
    std::vector<int> m_connections;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_bigSent{0};
    std::atomic<bool> m_bigStuck{false};
};

// Reads from `fd` until `text` has come, or 30 s pass; what came.
std::string ReadUntil(int fd, const std::string& text, std::size_t most = 1024) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (got.find(text) == std::string::npos && got.size() < most && std::chrono::steady_clock::now() < until) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(PortRelay, AClientThatReadsNothingHoldsUpNoOtherConnectionAndWhatItIsHeldIsCapped) {
    Program program;
    ASSERT_NE(program.Port(), 0);
    PortRelay relay(program.Port());
    ASSERT_NE(relay.Port(), 0);
    // Its small buffer soon takes nothing more.
    const int idle = ConnectToLoopback(relay.Port(), 4096);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(SendAll(idle, "big\n"));
    // The relay holds at most its cap for the idle client, beside the sockets' buffers:
    // the program's answer is stuck well before its end.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!program.BigStuck() && program.BigSent() < program.m_bigSize && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(program.BigStuck()) << program.BigSent() << " bytes taken";
    EXPECT_LT(program.BigSent(), program.m_bigSize / 2);

    // Meanwhile another client is answered.
    const int other = ConnectToLoopback(relay.Port());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendAll(other, "ping\n"));
    EXPECT_EQ(ReadUntil(other, "\n"), "ping\n");
    ::close(other);
    ::close(idle);
}

// The program answers and closes at once: the client reads the whole answer, then the end.
TEST(PortRelay, WhatAnEndSentBeforeItClosedIsPassedOnBeforeTheOtherEndIsClosed) {
    Program program;
    program.m_bigSize = 8 * 1024 * 1024;
    program.m_closeAfterBig = true;
    ASSERT_NE(program.Port(), 0);
    PortRelay relay(program.Port());
    const int client = ConnectToLoopback(relay.Port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, "big\n"));
    std::size_t got = 0;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd entry{client, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        ended = n <= 0;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, program.m_bigSize);
    ::close(client);
}

// A program that is gone: the relay resets the client, as the port would.
TEST(PortRelay, AConnectionToAProgramThatIsGoneIsReset) {
    PortRelay relay(0);
    ASSERT_NE(relay.Port(), 0);
    const int client = ConnectToLoopback(relay.Port());
    ASSERT_GE(client, 0);
    pollfd entry{client, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 30000), 1);
    char c = 0;
    EXPECT_EQ(::recv(client, &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(client);
}

}  // namespace
}  // namespace qdrm::test
