#pragma once
// A port of the test's own on 127.0.0.1, picked by the system and held for the relay's
// life, whose connections are carried to a program's port, which may change: a client
// that knows one port follows a program restarted on another port the system picked.
// A connection that finds the program gone is reset, as a refused one would be; one the
// program or the client ends is ended on the other side too, once what it sent before
// has been passed on. The relay's one thread never waits on a peer: every socket is
// non-blocking, and what one end does not read yet waits in the relay, up to a cap per
// direction past which the relay reads no more from the other end, so a peer that reads
// nothing holds up its own connection alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qdrm::test {

class PortRelay {
public:
    explicit PortRelay(std::uint16_t target) : m_target(target) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 64) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        if (m_port != 0 && m_wake >= 0) m_thread = std::thread([this] { Run(); });
    }
    ~PortRelay() {
        const std::uint64_t one = 1;
        if (m_thread.joinable()) {
            [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
            m_thread.join();
        }
        for (const Pair& pair : m_pairs)
            for (const int fd : pair.m_ends)
                if (fd >= 0) ::close(fd);
        if (m_wake >= 0) ::close(m_wake);
        if (m_listener >= 0) ::close(m_listener);
    }
    PortRelay(const PortRelay&) = delete;
    PortRelay& operator=(const PortRelay&) = delete;

    // The relay's port; 0 when it could not be had.
    std::uint16_t Port() const { return m_port; }
    // Connections from now on go to `target`; with 0, to nobody (they are reset).
    void Retarget(std::uint16_t target) { m_target = target; }

private:
    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    // Ends a connection with a reset, as a port nobody listens on answers.
    static void Reset(int fd) {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
    }

    // What one direction holds that its reader has not taken yet, at most this much.
    static constexpr std::size_t kHeldLimit = 4 * 1024 * 1024;

    // A client's connection and the program's. m_ends[0] is the client's, [1] the
    // program's; m_toward[k] holds what was read from the other end for end k.
    struct Pair {
        int m_ends[2] = {-1, -1};
        std::string m_toward[2];
        bool m_gone[2] = {false, false};  // closed, failed or reset: read and written no more
        bool m_connecting = true;         // the program's connect has not completed
        bool m_ending = false;            // an end is gone: pass on what is held, then close
    };

    void Accept() {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        const std::uint16_t target = m_target.load();
        const int program = target == 0 ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in address = Loopback(target);
        if (program < 0 ||
            (::connect(program, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
             errno != EINPROGRESS)) {
            if (program >= 0) ::close(program);
            Reset(client);
            return;
        }
        Pair pair;
        pair.m_ends[0] = client;
        pair.m_ends[1] = program;
        m_pairs.push_back(std::move(pair));
    }
    // What to wait for on end `k` of a pair; a gone end is not waited on at all, as it
    // would be ready (hung up) at every turn.
    static pollfd Waited(const Pair& pair, int k) {
        if (pair.m_gone[k]) return pollfd{-1, 0, 0};
        short events = 0;
        if (pair.m_connecting) {
            events = k == 1 ? POLLOUT : 0;
        } else {
            if (!pair.m_ending && pair.m_toward[1 - k].size() < kHeldLimit) events |= POLLIN;
            if (!pair.m_toward[k].empty()) events |= POLLOUT;
        }
        return pollfd{pair.m_ends[k], events, 0};
    }
    static void Gone(Pair& pair, int k) {
        pair.m_gone[k] = true;
        pair.m_toward[k].clear();
        pair.m_ending = true;
    }
    // Moves what the pair's ends allow; false when the pair is done with.
    static bool Carry(Pair& pair, const pollfd* ready) {
        if (pair.m_connecting) {
            if (ready[0].revents & (POLLHUP | POLLERR)) return false;
            if (ready[1].revents == 0) return true;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(pair.m_ends[1], SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                Reset(pair.m_ends[0]);
                pair.m_ends[0] = -1;
                return false;
            }
            pair.m_connecting = false;
            return true;
        }
        for (int k = 0; k < 2; ++k) {
            const short revents = ready[k].revents;
            if (pair.m_gone[k] || revents == 0) continue;
            std::string& held = pair.m_toward[1 - k];
            if ((revents & (POLLIN | POLLHUP | POLLERR)) && !pair.m_ending && held.size() < kHeldLimit) {
                char buffer[65536];
                const ssize_t n = ::recv(pair.m_ends[k], buffer, std::min(sizeof buffer, kHeldLimit - held.size()), 0);
                if (n > 0)
                    held.append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    Gone(pair, k);
            } else if (revents & (POLLHUP | POLLERR)) {
                Gone(pair, k);
            }
        }
        for (int k = 0; k < 2; ++k) {
            std::string& held = pair.m_toward[k];
            if (pair.m_gone[k] || held.empty()) continue;
            const ssize_t n = ::send(pair.m_ends[k], held.data(), held.size(), MSG_NOSIGNAL);
            if (n > 0)
                held.erase(0, static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                Gone(pair, k);
        }
        return !(pair.m_ending && pair.m_toward[0].empty() && pair.m_toward[1].empty());
    }
    void Run() {
        std::vector<pollfd> fds;
        while (true) {
            fds.assign({pollfd{m_wake, POLLIN, 0}, pollfd{m_listener, POLLIN, 0}});
            for (const Pair& pair : m_pairs)
                for (int k = 0; k < 2; ++k) fds.push_back(Waited(pair, k));
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            // Each pair's bytes are carried across; a pair that is done with goes.
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < m_pairs.size(); ++i) {
                Pair& pair = m_pairs[i];
                if (Carry(pair, &fds[2 + 2 * i])) {
                    kept.push_back(std::move(pair));
                } else {
                    for (const int fd : pair.m_ends)
                        if (fd >= 0) ::close(fd);
                }
            }
            m_pairs = std::move(kept);
            if (fds[1].revents & POLLIN) Accept();
        }
    }

    std::atomic<std::uint16_t> m_target;
    int m_listener = -1;
    int m_wake = -1;
    std::uint16_t m_port = 0;
    std::vector<Pair> m_pairs;
    std::thread m_thread;
};

}  // namespace qdrm::test
