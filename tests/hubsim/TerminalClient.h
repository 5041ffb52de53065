#pragma once
// A person at a terminal program on a simulated hub's port: types a command and reads
// the hub's answer up to its next prompt.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace qdrm::test {

class TerminalClient {
public:
    explicit TerminalClient(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        termios settings{};
        if (m_fd >= 0 && ::tcgetattr(m_fd, &settings) == 0) {
            ::cfmakeraw(&settings);
            ::tcsetattr(m_fd, TCSANOW, &settings);
        }
    }
    ~TerminalClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    TerminalClient(const TerminalClient&) = delete;
    TerminalClient& operator=(const TerminalClient&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    void Send(const std::string& bytes) { [[maybe_unused]] const ssize_t n = ::write(m_fd, bytes.data(), bytes.size()); }

    // Reads until the text received holds `end`; all of it, or what came before the time ran out.
    std::string ReadUntil(const std::string& end, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_received.find(end) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            m_received.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t at = m_received.find(end);
        const std::size_t stop = at == std::string::npos ? m_received.size() : at + end.size();
        std::string text = m_received.substr(0, stop);
        m_received.erase(0, stop);
        return text;
    }

    // Types `command` and one carriage return; the reply lines between the echo and the
    // next prompt (`prompt`, on its own after the last line).
    std::vector<std::string> Command(const std::string& command, const std::string& prompt = ">> ") {
        Send(command + "\r");
        const std::string text = ReadUntil("\r\n" + prompt);
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        if (!lines.empty() && lines.front() == command) lines.erase(lines.begin());
        return lines;
    }

private:
    int m_fd;
    std::string m_received;
};

}  // namespace qdrm::test
