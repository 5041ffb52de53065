// qdrm_apiversion over HTTP keep-alive with 1, 16 and 128 client connections, answered
// by the service's own server and by a minimal Beast server that sends the same body,
// side by side in one run: requests per second of both and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "qdrmapi/rest/RestfulAPIFactory.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr int kServerThreads = 8;
constexpr int kClientThreads = 4;

// The minimal server: read a request, answer it with the fixed body, read the next.
class MinimalSession : public std::enable_shared_from_this<MinimalSession> {
public:
    MinimalSession(tcp::socket&& socket, const std::string& body) : m_stream(std::move(socket)), m_body(body) {}
    void Read() {
        m_request = {};
        m_stream.expires_after(30s);
        http::async_read(m_stream, m_buffer, m_request, beast::bind_front_handler(&MinimalSession::OnRead, shared_from_this()));
    }

private:
    void OnRead(beast::error_code ec, std::size_t) {
        if (ec) return;
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, m_request.version());
        response->set(http::field::server, "minimal");
        response->set(http::field::content_type, "application/json");
        response->keep_alive(m_request.keep_alive());
        response->body() = m_body;
        response->prepare_payload();
        http::async_write(m_stream, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
            if (!error) self->Read();
        });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    const std::string& m_body;
};

class MinimalServer {
public:
    explicit MinimalServer(std::string body) : m_body(std::move(body)), m_acceptor(m_io, {net::ip::make_address("127.0.0.1"), 0}) {
        Accept();
        for (int i = 0; i < kServerThreads; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }
    ~MinimalServer() {
        m_io.stop();
        for (auto& thread : m_threads) thread.join();
    }
    std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

private:
    void Accept() {
        m_acceptor.async_accept(net::make_strand(m_io), [this](beast::error_code ec, tcp::socket socket) {
            if (!ec) std::make_shared<MinimalSession>(std::move(socket), m_body)->Read();
            Accept();
        });
    }

    const std::string m_body;
    net::io_context m_io{kServerThreads};
    tcp::acceptor m_acceptor;
    std::vector<std::thread> m_threads;
};

// One keep-alive client connection sending the same request again as soon as the answer is in.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(net::io_context& io, std::uint16_t port, const std::string& request, std::atomic<std::uint64_t>& answered,
           std::atomic<bool>& stop)
        : m_socket(io), m_request(request), m_answered(answered), m_stop(stop) {
        m_socket.connect({net::ip::make_address("127.0.0.1"), port});
        m_socket.set_option(tcp::no_delay(true));
    }
    void Write() {
        net::async_write(m_socket, net::buffer(m_request), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->Read();
        });
    }

private:
    void Read() {
        m_response = {};
        http::async_read(m_socket, m_buffer, m_response, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->m_response.result() != http::status::ok) return;
            self->m_answered.fetch_add(1, std::memory_order_relaxed);
            if (!self->m_stop.load(std::memory_order_relaxed)) self->Write();
        });
    }

    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    http::response<http::string_body> m_response;
    const std::string& m_request;
    std::atomic<std::uint64_t>& m_answered;
    std::atomic<bool>& m_stop;
};

// Requests per second over `connections` connections to `port`.
double Measure(std::uint16_t port, int connections, const std::string& request) {
    net::io_context io;
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_shared<Client>(io, port, request, answered, stop));
    for (auto& client : clients) client->Write();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
    std::this_thread::sleep_for(100ms);
    const std::uint64_t before = answered.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const std::uint64_t after = answered.load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    std::this_thread::sleep_for(100ms);
    io.stop();
    for (auto& thread : threads) thread.join();
    return static_cast<double>(after - before) / seconds;
}

}  // namespace

int main() {
    qdrm::lib::TaskManager::CreateOnce(4);
    qdrm::lib::TimerManager::CreateOnce();
    qdrm::http::SocketConnection::Create(std::make_shared<qdrm::api::RestfulAPIFactory>(), 0, kServerThreads);
    const std::uint16_t servicePort = qdrm::http::SocketConnection::Instance()->GetListeningPort();

    const std::string request =
        "GET /?jsonrpc=" +
        qdrm::http::EncodeURI(R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":1})", false) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    // The minimal server answers with exactly the service's body.
    std::string body;
    {
        net::io_context io;
        tcp::socket socket(io);
        socket.connect({net::ip::make_address("127.0.0.1"), servicePort});
        net::write(socket, net::buffer(request));
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        body = response.body();
    }
    MinimalServer minimal(body);

    std::printf("qdrm_apiversion over HTTP keep-alive, %d server threads each, body %zu bytes\n", kServerThreads,
                body.size());
    std::printf("%12s %16s %16s %14s\n", "connections", "service req/s", "minimal req/s", "median ratio");
    // Rounds alternate between the two servers, and each round gives a ratio; the median
    // ratio and the best round of each server count, so that bursts of other work on the
    // machine do not decide the outcome.
    constexpr int kRounds = 7;
    for (const int connections : {1, 16, 128}) {
        double service = 0, plain = 0;
        std::vector<double> ratios;
        for (int round = 0; round < kRounds; ++round) {
            const double s = Measure(servicePort, connections, request);
            const double p = Measure(minimal.Port(), connections, request);
            service = std::max(service, s);
            plain = std::max(plain, p);
            ratios.push_back(p > 0 ? s / p : 0.0);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("%12d %16.0f %16.0f %14.2f\n", connections, service, plain, ratios[kRounds / 2]);
        std::fflush(stdout);
    }

    qdrm::http::SocketConnection::Instance()->Shutdown();
    qdrm::http::SocketConnection::Destroy();
    qdrm::lib::TimerManager::Instance()->Shutdown();
    qdrm::lib::TimerManager::Destroy();
    qdrm::lib::TaskManager::Instance()->Shutdown();
    qdrm::lib::TaskManager::Destroy();
    return 0;
}
