// qdrm_apiversion over HTTP keep-alive, over raw TCP JSON streams and over WebSockets,
// with 1, 16 and 128 client connections, answered by the service's own server and by a
// minimal Beast server of the same protocol that sends the same reply (ApiportMinimal.h),
// side by side in one run: requests per second of both and their ratio. Then hub key
// reads: the real program against a simulated hub, qdrm_connection_get [handle,
// "Port.1.Current_mA"] over 16 raw TCP connections beside qdrm_apiversion on the same
// program ("--hub-only": these alone).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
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
#include <boost/beast/websocket.hpp>
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ApiportMinimal.h"
#include "ChildProcess.h"
#include "HeldPort.h"
#include "TempFolder.h"

#include "qdrmapi/rest/RestfulAPIFactory.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// As many as the minimal server has.
constexpr int kServerThreads = qdrm::bench::minimal::kThreads;
constexpr int kClientThreads = 4;

using qdrm::bench::Transport;

// The minimal server of one protocol: in this process, or the program apiport-minimal.
// Inside the process its speed moved by several percent between builds of the service
// without a line of it changing (the layout of the code linked beside it); the program
// stays the same across builds, so that two builds of the service are compared against
// one baseline, though unlike the service it does not share a process with the clients.
class Minimal {
public:
    Minimal(bool program, Transport transport, const std::string& body, std::size_t requestSize) {
        if (!program) {
            m_inProcess = std::make_unique<qdrm::bench::MinimalServer>(transport, body, requestSize);
            m_port = m_inProcess->Port();
            return;
        }
        m_program = std::make_unique<qdrm::test::ChildProcess>(std::vector<std::string>{
            QDRM_APIPORT_MINIMAL_PATH, qdrm::bench::TransportName(transport), body, std::to_string(requestSize)});
        if (!m_program->WaitForOutput("\n", 20s)) throw std::runtime_error("apiport-minimal did not start");
        m_port = static_cast<std::uint16_t>(std::stoul(m_program->Output().substr(m_program->Output().find(' ') + 1)));
    }
    std::uint16_t Port() const { return m_port; }

private:
    std::unique_ptr<qdrm::bench::MinimalServer> m_inProcess;
    // The service's port, held for it: it binds the port beside the hold.
    const qdrm::test::HeldPort m_held;
    std::unique_ptr<qdrm::test::ChildProcess> m_program;
    std::uint16_t m_port = 0;
};

// One client connection sending the same request again as soon as the answer is in.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(net::io_context& io, std::uint16_t port, const std::string& request, std::atomic<std::uint64_t>& answered,
           std::atomic<bool>& stop)
        : m_socket(io), m_request(request), m_answered(answered), m_stop(stop) {
        m_socket.connect({net::ip::make_address("127.0.0.1"), port});
        m_socket.set_option(tcp::no_delay(true));
    }
    virtual ~Client() = default;
    virtual void Start() { Write(); }

protected:
    void Answered() {
        m_answered.fetch_add(1, std::memory_order_relaxed);
        if (!m_stop.load(std::memory_order_relaxed)) Write();
    }
    virtual void Write() {
        net::async_write(m_socket, net::buffer(m_request), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->Read();
        });
    }
    virtual void Read() = 0;

    tcp::socket m_socket;
    const std::string& m_request;

private:
    std::atomic<std::uint64_t>& m_answered;
    std::atomic<bool>& m_stop;
};

// HTTP keep-alive.
class HttpClient : public Client {
public:
    using Client::Client;

private:
    void Read() override {
        m_response = {};
        http::async_read(m_socket, m_buffer, m_response,
                         [self = std::static_pointer_cast<HttpClient>(shared_from_this())](beast::error_code ec, std::size_t) {
                             if (ec || self->m_response.result() != http::status::ok) return;
                             self->Answered();
                         });
    }

    beast::flat_buffer m_buffer;
    http::response<http::string_body> m_response;
};

// A raw JSON stream: an answer is complete once its known length is in.
class RawClient : public Client {
public:
    RawClient(net::io_context& io, std::uint16_t port, const std::string& request, std::size_t replySize,
              std::atomic<std::uint64_t>& answered, std::atomic<bool>& stop)
        : Client(io, port, request, answered, stop), m_replySize(replySize) {}

private:
    void Read() override {
        m_socket.async_read_some(
            net::buffer(m_chunk), [self = std::static_pointer_cast<RawClient>(shared_from_this())](beast::error_code ec,
                                                                                                  std::size_t n) {
                if (ec) return;
                self->m_received += n;
                if (self->m_received < self->m_replySize) return self->Read();
                self->m_received -= self->m_replySize;
                self->Answered();
            });
    }

    const std::size_t m_replySize;
    std::size_t m_received = 0;
    char m_chunk[4096];
};

// A WebSocket with the subprotocol "jsonrpc": one message each way.
class WebSocketClient : public Client {
public:
    WebSocketClient(net::io_context& io, std::uint16_t port, const std::string& request,
                    std::atomic<std::uint64_t>& answered, std::atomic<bool>& stop)
        : Client(io, port, request, answered, stop), m_ws(std::move(m_socket)) {
        m_ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(http::field::sec_websocket_protocol, "jsonrpc");
        }));
        m_ws.handshake("127.0.0.1", "/");
        m_ws.text(true);
    }

private:
    void Write() override {
        m_ws.async_write(net::buffer(m_request),
                         [self = std::static_pointer_cast<WebSocketClient>(shared_from_this())](beast::error_code ec,
                                                                                               std::size_t) {
                             if (!ec) self->Read();
                         });
    }
    void Read() override {
        m_buffer.clear();
        m_ws.async_read(m_buffer, [self = std::static_pointer_cast<WebSocketClient>(shared_from_this())](
                                      beast::error_code ec, std::size_t) {
            if (!ec) self->Answered();
        });
    }

    websocket::stream<tcp::socket> m_ws;
    beast::flat_buffer m_buffer;
};

struct Workload {
    Transport transport;
    std::string request;
    std::size_t replySize;
};

// The processor time a process has used so far, in all its threads, user and system.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's name, whose ")" is the last: state is the first,
    // utime and stime the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the server process spent on the requests answered while it was measured: on a
// machine busy with other work this moves far less than requests per second do.
struct ServerUsage {
    pid_t pid = 0;
    double cpuSeconds = 0;
    std::uint64_t answered = 0;
    double MicrosecondsPerRequest() const { return answered ? cpuSeconds * 1e6 / static_cast<double>(answered) : 0.0; }
};

// Requests per second over `connections` connections to `port`; `usage` (when given)
// adds what its process spent meanwhile.
double Measure(std::uint16_t port, int connections, const Workload& work, ServerUsage* usage = nullptr) {
    net::io_context io;
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i) {
        if (work.transport == Transport::Http)
            clients.push_back(std::make_shared<HttpClient>(io, port, work.request, answered, stop));
        else if (work.transport == Transport::Raw)
            clients.push_back(std::make_shared<RawClient>(io, port, work.request, work.replySize, answered, stop));
        else
            clients.push_back(std::make_shared<WebSocketClient>(io, port, work.request, answered, stop));
    }
    for (auto& client : clients) client->Start();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
    std::this_thread::sleep_for(100ms);
    const double cpuBefore = usage ? CpuSeconds(usage->pid) : 0;
    const std::uint64_t before = answered.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const std::uint64_t after = answered.load();
    if (usage) {
        usage->cpuSeconds += CpuSeconds(usage->pid) - cpuBefore;
        usage->answered += after - before;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    std::this_thread::sleep_for(100ms);
    io.stop();
    for (auto& thread : threads) thread.join();
    return static_cast<double>(after - before) / seconds;
}

// The service's answer to one request over a fresh connection of the workload's kind.
std::string AskOnce(std::uint16_t port, const Workload& work) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    if (work.transport == Transport::Http) {
        net::write(socket, net::buffer(work.request));
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response.body();
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(http::field::sec_websocket_protocol, "jsonrpc"); }));
    ws.handshake("127.0.0.1", "/");
    ws.write(net::buffer(work.request));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

// One text over a fresh raw JSON connection; the answer once it parses whole.
std::string AskRaw(std::uint16_t port, const std::string& text) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(socket, net::buffer(text));
    std::string answer;
    char chunk[4096];
    for (rapidjson::Document document; document.Parse(answer.c_str()).HasParseError();) {
        const std::size_t n = socket.read_some(net::buffer(chunk));
        answer.append(chunk, n);
    }
    return answer;
}

// The program reading its USB tree from a rack of one simulated hub, in a folder of its own.
class HubService {
public:
    HubService() {
        namespace fs = std::filesystem;
        const fs::path fixture = m_folder.Path() / "rack.json";
        m_rack = std::make_unique<qdrm::test::ChildProcess>(
            std::vector<std::string>{QDRM_RACK_PATH, "--hubs=1", "--ports=16", "--fixture=" + fixture.string()});
        m_rack->WaitForOutput("ready\n", 20s);
        fs::create_directories(m_folder.Path() / "bin");
        fs::copy_file(QDRM_API_SERVICE_PATH, m_folder.Path() / "bin" / "QuendariumApiService");
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + fixture.string());
        m_port = m_held.Port();
        m_program = std::make_unique<qdrm::test::ChildProcess>(
            std::vector<std::string>{(m_folder.Path() / "bin" / "QuendariumApiService").string(),
                                     "--port=" + std::to_string(m_port), "--telnet-port=off"},
            &environment);
    }
    ~HubService() {
        ::kill(m_program->Pid(), SIGTERM);
        m_program->Wait(30s);
        ::kill(m_rack->Pid(), SIGTERM);
    }
    // A connection handle on the hub, once the program answers with one; -1 after 60 s.
    int Open() {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            try {
                rapidjson::Document answer;
                answer.Parse(AskRaw(m_port, R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_open","params":["SIM00001"]})").c_str());
                if (answer.HasMember("result") && answer["result"].IsInt()) return answer["result"].GetInt();
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(200ms);
        }
        return -1;
    }
    std::uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_program->Pid(); }

private:
    qdrm::test::TempFolder m_folder;
    std::unique_ptr<qdrm::test::ChildProcess> m_rack;
    // The service's port, held for it: it binds the port beside the hold.
    const qdrm::test::HeldPort m_held;
    std::unique_ptr<qdrm::test::ChildProcess> m_program;
    std::uint16_t m_port = 0;
};

void MeasureHubKeyReads() {
    HubService service;
    const int handle = service.Open();
    if (handle < 0) {
        std::printf("hub key reads: the program opened no hub\n");
        return;
    }
    const std::string get = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_get","params":[)" +
                            std::to_string(handle) + R"(,"Port.1.Current_mA"]})";
    const std::string version = R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":1})";
    const Workload reads{Transport::Raw, get, AskRaw(service.Port(), get).size()};
    const Workload versions{Transport::Raw, version, AskRaw(service.Port(), version).size()};
    constexpr int kRounds = 5;
    double best = 0, bestVersion = 0;
    ServerUsage readUsage{service.Pid()}, versionUsage{service.Pid()};
    for (int round = 0; round < kRounds; ++round) {
        best = std::max(best, Measure(service.Port(), 16, reads, &readUsage));
        bestVersion = std::max(bestVersion, Measure(service.Port(), 16, versions, &versionUsage));
    }
    std::printf("\nhub key reads of one simulated hub, the program over raw TCP, 16 connections\n");
    std::printf("%-52s %14s\n", "request", "req/s");
    std::printf("%-52s %14.0f\n", "qdrm_connection_get [handle, \"Port.1.Current_mA\"]", best);
    std::printf("%-52s %14.0f\n", "qdrm_apiversion", bestVersion);
    // A read the hub's records hold answers on the network thread, as qdrm_apiversion does.
    std::printf("%-52s %14.2f (goal 0.90 or more)\n", "key reads / qdrm_apiversion", bestVersion > 0 ? best / bestVersion : 0.0);
    // The same ratio of what the program spends on each, which a loaded machine moves less.
    const double readCost = readUsage.MicrosecondsPerRequest(), versionCost = versionUsage.MicrosecondsPerRequest();
    std::printf("%-52s %14.1f\n", "program CPU us per key read", readCost);
    std::printf("%-52s %14.1f\n", "program CPU us per qdrm_apiversion", versionCost);
    std::printf("%-52s %14.2f\n", "qdrm_apiversion CPU / key read CPU", readCost > 0 ? versionCost / readCost : 0.0);
    std::fflush(stdout);
}

}  // namespace

// "--hub-only" measures the hub key reads alone; "--transport=http", "=raw" or
// "=websocket" the rows of that transport alone, without the hub key reads;
// "--minimal=program" measures against the program apiport-minimal.
int main(int argc, char** argv) {
    std::string only;
    bool program = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--hub-only") {
            MeasureHubKeyReads();
            return 0;
        }
        if (option.rfind("--transport=", 0) == 0) only = option.substr(12);
        else if (option == "--minimal=program") program = true;
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    qdrm::lib::TaskManager::CreateOnce(4);
    qdrm::lib::TimerManager::CreateOnce();
    qdrm::http::SocketConnection::Create(std::make_shared<qdrm::api::RestfulAPIFactory>(), 0, kServerThreads);
    const std::uint16_t servicePort = qdrm::http::SocketConnection::Instance()->GetListeningPort();

    const std::string text = R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":1})";
    const struct {
        const char* name;
        const char* key;
        Workload work;
    } transports[] = {
        {"HTTP keep-alive", "http",
         {Transport::Http, "GET /?jsonrpc=" + qdrm::http::EncodeURI(text, false) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0}},
        {"raw TCP", "raw", {Transport::Raw, text, 0}},
        {"WebSocket", "websocket", {Transport::WebSocket, text, 0}},
    };

    std::printf("qdrm_apiversion, %d server threads each\n", kServerThreads);
    std::printf("%-16s %12s %16s %16s %14s\n", "transport", "connections", "service req/s", "minimal req/s",
                "median ratio");
    for (auto [name, key, work] : transports) {
        if (!only.empty() && only != key) continue;
        // The minimal server answers with exactly the service's reply. The WebSocket
        // reply is the raw one, which the raw stream reads by its length.
        const std::string reply = AskOnce(servicePort, work.transport == Transport::Raw
                                                           ? Workload{Transport::WebSocket, text, 0}
                                                           : work);
        work.replySize = reply.size();
        const Minimal minimal(program, work.transport, reply, work.request.size());
        // Rounds alternate between the two servers, and each round gives a ratio; the
        // median ratio and the best round of each server count, so that bursts of other
        // work on the machine do not decide the outcome.
        constexpr int kRounds = 7;
        for (const int connections : {1, 16, 128}) {
            double service = 0, plain = 0;
            std::vector<double> ratios;
            for (int round = 0; round < kRounds; ++round) {
                const double s = Measure(servicePort, connections, work);
                const double p = Measure(minimal.Port(), connections, work);
                service = std::max(service, s);
                plain = std::max(plain, p);
                ratios.push_back(p > 0 ? s / p : 0.0);
            }
            std::sort(ratios.begin(), ratios.end());
            std::printf("%-16s %12d %16.0f %16.0f %14.2f\n", name, connections, service, plain, ratios[kRounds / 2]);
            std::fflush(stdout);
        }
    }

    qdrm::http::SocketConnection::Instance()->Shutdown();
    qdrm::http::SocketConnection::Destroy();
    qdrm::lib::TimerManager::Instance()->Shutdown();
    qdrm::lib::TimerManager::Destroy();
    qdrm::lib::TaskManager::Instance()->Shutdown();
    qdrm::lib::TaskManager::Destroy();

    if (only.empty()) MeasureHubKeyReads();
    return 0;
}
