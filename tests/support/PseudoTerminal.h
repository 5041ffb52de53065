#pragma once
// A pseudo-terminal whose master side the test holds: the code under test opens the
// slave path as a serial port; the test writes what the device says and reads what it
// was sent.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace qdrm::test {

class PseudoTerminal {
public:
    PseudoTerminal() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0)
            return;
        termios settings{};
        if (::tcgetattr(m_master, &settings) == 0) {
            ::cfmakeraw(&settings);
            ::tcsetattr(m_master, TCSANOW, &settings);
        }
        m_slavePath = name;
    }
    ~PseudoTerminal() { Close(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    // The device hangs up: the slave side reads an error from now on.
    void Close() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }
    bool Write(std::string_view bytes) {
        return m_master >= 0 && ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // What was sent to the device, read until `expected` bytes came or the limit passed.
    std::string Read(std::size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (m_received.size() < expected && ReadSome(until)) {
        }
        const std::string out = m_received.substr(0, std::min(expected, m_received.size()));
        m_received.erase(0, out.size());
        return out;
    }
    // Everything sent within the limit.
    std::string ReadAll(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (ReadSome(until)) {
        }
        return std::exchange(m_received, {});
    }
    // True once no one has the slave open (after it was opened at least once).
    bool HungUp(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0 && (p.revents & POLLHUP)) return true;
            if (p.revents & POLLIN) ReadSome(until);
            if (std::chrono::steady_clock::now() > until) return false;
        }
    }

private:
    bool ReadSome(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || !(p.revents & POLLIN)) {
            if (p.revents & POLLHUP) ::usleep(5000);
            return std::chrono::steady_clock::now() < until && (p.revents & POLLHUP);
        }
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) m_received.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int m_master = -1;
    std::string m_slavePath;
    std::string m_received;
};

}  // namespace qdrm::test
