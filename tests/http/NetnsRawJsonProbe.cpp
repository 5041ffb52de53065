// Usage: netns-rawjson-probe
// In a network namespace of its own, with the address 192.0.2.1 on d0: starts the network
// server as it runs with a server certificate (listening on every address), and sends one
// JSON-RPC text on a raw stream from 192.0.2.1 and one from 127.0.0.1. Prints
// "REMOTE <what came back>" and "LOCAL <what came back>", where what came back is the
// reply text or "closed", and "CONNECTIONS <n>", the connection objects made.
// Exit 77 with a "SKIP:" line when the namespace cannot be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "PrivateNetwork.h"
#include "qdrmhttp/server/ConnectionSecurity.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketConnectionFactoryInterface.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"

namespace {

using qdrm::test::Ip;

std::atomic<int> g_connections{0};

class Connection : public qdrm::http::SocketConnectionInterface {
public:
    using SocketConnectionInterface::SocketConnectionInterface;
    bool OnHttpApiRequest(qdrm::http::Response&, const std::shared_ptr<qdrm::http::Request>&) override { return false; }
    bool OnWebSocketRequest(qdrm::json::DocumentCreatorReference reply, qdrm::json::ConstValueReference) override {
        reply["result"] = "answered";
        return true;
    }
};

class Factory : public qdrm::http::SocketConnectionFactoryInterface {
public:
    std::shared_ptr<qdrm::http::SocketConnectionInterface> CreateInstance(const boost::asio::ip::tcp::endpoint& remote,
                                                                          bool isSsl) override {
        ++g_connections;
        return std::make_shared<Connection>(remote, isSsl);
    }
};

// A configured certificate: the server listens on every address.
class Configured : public qdrm::http::ConnectionSecurity {
public:
    bool HasCertificateConfiguration() override { return true; }
};

// Sends a raw JSON text from `source` and returns the answer, or "closed".
std::string Ask(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to = from;
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    if (std::string(source) == "127.0.0.1") to.sin_addr = from.sin_addr;
    to.sin_port = htons(port);
    std::string answer = "no connection";
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"})";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        answer.clear();
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 5000) <= 0) break;
            char chunk[1024];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(n));
            if (answer.back() == '}') break;
        }
        if (answer.empty()) answer = "closed";
    }
    ::close(fd);
    return answer;
}

}  // namespace

int main() {
    if (qdrm::test::IpProgram().empty()) {
        errno = ENOENT;
        return qdrm::test::SkipProbe("no ip program");
    }
    if (::unshare(CLONE_NEWNET) != 0) return qdrm::test::SkipProbe("cannot make a network namespace");
    if (!Ip({"link", "set", "lo", "up"})) return 1;
    if (!qdrm::test::AddTestInterface()) {
        errno = EOPNOTSUPP;
        return qdrm::test::SkipProbe("neither dummy nor veth interfaces can be made");
    }
    if (!Ip({"addr", "add", "192.0.2.1/24", "dev", "d0"}) || !Ip({"link", "set", "d0", "up"})) return 1;

    qdrm::http::ConnectionSecurity::Set(std::make_shared<Configured>());
    qdrm::http::SocketConnection::Create(std::make_shared<Factory>(), 0, 2);
    const std::uint16_t port = qdrm::http::SocketConnection::Instance()->GetListeningPort();
    if (port == 0) {
        errno = EADDRNOTAVAIL;
        return qdrm::test::SkipProbe("cannot listen on every address");
    }
    std::printf("REMOTE %s\n", Ask("192.0.2.1", port).c_str());
    std::printf("LOCAL %s\n", Ask("127.0.0.1", port).c_str());
    std::printf("CONNECTIONS %d\n", g_connections.load());
    std::fflush(stdout);
    qdrm::http::SocketConnection::Instance()->Shutdown();
    qdrm::http::SocketConnection::Destroy();
    return 0;
}
