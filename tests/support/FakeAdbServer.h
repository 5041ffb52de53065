#pragma once
// An Android Debug Bridge server for tests, on an ephemeral loopback port: it reads
// framed requests ("%04x" length and payload), binds a connection to a device on
// "host:transport:<serial>", and answers each request from its table: host requests
// by payload, shell commands by serial and command. Unknown requests get FAIL with
// adb's own texts. Replies can be delayed, written in small pieces, or never sent.
// A fixed set of threads serves the connections, one at a time each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"

namespace qdrm::test {

class FakeAdbServer {
public:
    // What the server sends for one request, and how.
    struct Reply {
        std::string m_bytes;
        std::chrono::milliseconds m_delay{0};
        // Above 0: written in pieces of this many bytes.
        std::size_t m_piece = 0;
    };

    // "OKAY" and a length-prefixed text: a host request's answer.
    static std::string Okay(const std::string& text) { return "OKAY" + Length(text) + text; }
    // "FAIL" and a length-prefixed text.
    static std::string Fail(const std::string& text) { return "FAIL" + Length(text) + text; }
    // "OKAY" and the whole output: a shell command's answer (the server then closes).
    static std::string Stream(const std::string& output) { return "OKAY" + output; }
    static std::string Length(const std::string& text) {
        char length[16];
        std::snprintf(length, sizeof length, "%04zx", text.size());
        return length;
    }

    explicit FakeAdbServer(std::size_t threads = 16) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 64) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        for (std::size_t i = 0; i < threads; ++i) m_servers.emplace_back([this] { ServeConnections(); });
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~FakeAdbServer() {
        m_stop.store(true);
        m_acceptor.join();
        m_queued.notify_all();
        for (auto& server : m_servers) server.join();
        for (const int socket : m_pending) ::close(socket);
        ::close(m_listener);
    }
    FakeAdbServer(const FakeAdbServer&) = delete;
    FakeAdbServer& operator=(const FakeAdbServer&) = delete;

    std::uint16_t Port() const { return m_port; }

    // A device the server lists: "host:transport:<serial>" and "host-serial:<serial>:get-state" work.
    void AddDevice(const std::string& serial, const std::string& state = "device") {
        std::lock_guard lock(m_mutex);
        m_devices.insert(serial);
        m_table["host-serial:" + serial + ":get-state"] = {Okay(state)};
    }
    // The answer to a host request (exact payload).
    void On(const std::string& payload, Reply reply) {
        std::lock_guard lock(m_mutex);
        m_table[payload] = std::move(reply);
    }
    // The output of a shell command on a device.
    void Shell(const std::string& serial, const std::string& command, const std::string& output,
               std::chrono::milliseconds delay = {}) {
        On(serial + "|shell:" + command, {Stream(output), delay});
    }
    // Every reply after this is written in pieces of `bytes` (0: whole).
    void SetPieces(std::size_t bytes) { m_pieces.store(bytes); }
    // Accepts connections and reads requests, but never answers.
    void SetHung(bool hung) { m_hung.store(hung); }

    // Each request received, a bound connection's as "<serial>|<payload>".
    std::vector<std::string> Requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t Count(const std::string& request) const {
        std::lock_guard lock(m_mutex);
        std::size_t count = 0;
        for (const auto& seen : m_requests) count += seen == request ? 1 : 0;
        return count;
    }
    void ClearRequests() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }
    int Connections() const { return m_accepted.load(); }

private:
    void Accept() {
        while (!m_stop.load()) {
            const int socket = AcceptWithin(m_listener, 20);
            if (socket < 0) continue;
            ++m_accepted;
            std::lock_guard lock(m_mutex);
            m_pending.push_back(socket);
            m_queued.notify_one();
        }
    }

    void ServeConnections() {
        for (;;) {
            int socket = -1;
            {
                std::unique_lock lock(m_mutex);
                m_queued.wait(lock, [this] { return m_stop.load() || !m_pending.empty(); });
                if (m_stop.load()) return;
                socket = m_pending.front();
                m_pending.pop_front();
            }
            Serve(socket);
            ::close(socket);
        }
    }

    // Reads exactly `size` bytes unless the server stops or the client leaves.
    bool Read(int socket, std::string& out, std::size_t size) {
        out.clear();
        while (out.size() < size) {
            pollfd entry{socket, POLLIN, 0};
            if (m_stop.load()) return false;
            if (::poll(&entry, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(socket, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0) return false;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool ReadRequest(int socket, std::string& payload) {
        std::string length;
        if (!Read(socket, length, 4)) return false;
        return Read(socket, payload, std::strtoul(length.c_str(), nullptr, 16));
    }

    void Send(int socket, const Reply& reply) {
        // A long delay is a server that hangs on this request; it ends when the server does.
        const auto until = std::chrono::steady_clock::now() + reply.m_delay;
        while (std::chrono::steady_clock::now() < until && !m_stop.load())
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
        const std::size_t piece = reply.m_piece ? reply.m_piece : m_pieces.load();
        for (std::size_t sent = 0; sent < reply.m_bytes.size();) {
            const std::size_t size = piece ? std::min(piece, reply.m_bytes.size() - sent) : reply.m_bytes.size() - sent;
            const ssize_t n = ::send(socket, reply.m_bytes.data() + sent, size, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
            if (piece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void Serve(int socket) {
        std::string serial;
        for (std::string payload; ReadRequest(socket, payload);) {
            const std::string request = serial.empty() ? payload : serial + "|" + payload;
            Reply reply;
            bool bind = false;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
                if (payload.starts_with("host:transport:")) {
                    const std::string device = payload.substr(15);
                    bind = m_devices.contains(device);
                    reply.m_bytes = bind ? "OKAY" : Fail("device '" + device + "' not found");
                    if (bind) serial = device;
                } else if (const auto found = m_table.find(request); found != m_table.end()) {
                    reply = found->second;
                } else {
                    reply.m_bytes =
                        Fail(payload.starts_with("shell:") ? "device offline (no transport)" : "unknown host service");
                }
            }
            if (m_hung.load()) {
                // Holds the connection open, answering nothing, until the server stops.
                while (!m_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            Send(socket, reply);
            if (!bind) return;  // every answer but a device selection ends the connection
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_hung{false};
    std::atomic<std::size_t> m_pieces{0};
    std::atomic<int> m_accepted{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_servers;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<int> m_pending;  // accepted, waiting for a serving thread
    std::set<std::string> m_devices;
    std::map<std::string, Reply> m_table;
    std::vector<std::string> m_requests;
};

}  // namespace qdrm::test
