// Quick requests while clients wait on hubs: the p99 of GET /version (HTTP keep-alive)
// and of qdrm_apiversion (a raw JSON stream) on one service with a rack of 8 simulated
// hubs, first with nothing else running, then while 32 clients run slow hub commands
// without pause (half POST .../command, half qdrm_connection_cli; each hub answers a
// beep after a second). Prints both figures of each, their ratio, and the goals: p99
// under 50 ms and within twice the quiet figure.
//
// Then every hub of a 64-hub rack flooded: two clients per hub post 300-line scripts
// without pause (a line holds its hub for 50 ms), many more than the service has workers;
// the slowest of three answers each to GET /api/v1/hubs/{id} of a 65th, idle hub, to
// qdrm_discover ["all"] and to GET /version (two minutes for one not answered within
// them). Goal: each under a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackConnection.h"
#include "RackServiceProcess.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kHubs = 8;
constexpr int kSlowClients = 32;
constexpr auto kMeasure = 4s;

const std::string kVersion = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kApiVersion = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"})";

std::string Serial(int hub) { return "SIM0000" + std::to_string(hub); }

// A rack of `hubs` simulated hubs, the first `slowed` of which answer each beep after
// `delayMs`, and the service on it with every hub listed; `m_error` says what failed.
struct SlowedRack {
    SlowedRack(int hubs, int slowed, int delayMs, std::string (*serial)(int)) {
        const fs::path fixture = m_folder.Path() / "rack.json";
        const fs::path control = m_folder.Path() / "rack.fifo";
        m_rack = std::make_unique<qdrm::test::ChildProcess>(std::vector<std::string>{
            QDRM_RACK_PATH, "--hubs=" + std::to_string(hubs), "--ports=2", "--fixture=" + fixture.string(),
            "--control=" + control.string()});
        if (!m_rack->WaitForOutput("ready\n", 60s)) {
            m_error = "the rack did not start";
            return;
        }
        std::string faults;
        for (int hub = 1; hub <= slowed; ++hub)
            faults += "hub " + std::to_string(hub) + " fault delay " + std::to_string(delayMs) + " beep\n";
        const int fifo = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
        const bool told =
            fifo >= 0 && ::write(fifo, faults.data(), faults.size()) == static_cast<ssize_t>(faults.size());
        if (fifo >= 0) ::close(fifo);
        m_service = std::make_unique<qdrm::bench::RackServiceProcess>(fixture);
        std::vector<std::string> serials;
        for (int hub = 1; hub <= hubs; ++hub) serials.push_back(serial(hub));
        if (!told || m_service->SecondsUntilListed(serials) < 0)
            m_error = "the hubs were not slowed and listed within a minute";
    }
    std::uint16_t Port() const { return m_service->Port(); }

    qdrm::test::TempFolder m_folder;
    std::unique_ptr<qdrm::test::ChildProcess> m_rack;
    // Stopped before the rack.
    std::unique_ptr<qdrm::bench::RackServiceProcess> m_service;
    std::string m_error;
};

// The p99 in milliseconds of one kind of request, asked one after the other for kMeasure;
// -1 when an answer was wrong.
double P99(std::uint16_t port, bool http) {
    qdrm::bench::LoopbackConnection connection(port);
    std::vector<double> samples;
    for (const auto until = Clock::now() + kMeasure; Clock::now() < until;) {
        const auto start = Clock::now();
        const std::string answer = http ? connection.Http(kVersion) : connection.Json(kApiVersion);
        const auto took = Clock::now() - start;
        if (answer.find(http ? "3.24.0" : "[3,24]") == std::string::npos) return -1;
        samples.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Clients that run slow hub commands, each on its own connection, until stopped.
class SlowClients {
public:
    SlowClients(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, port, i] {
                const int hub = i % kHubs + 1;
                qdrm::bench::LoopbackConnection connection(port);
                const std::string body = "beep 5";
                const std::string post = "POST /api/v1/hubs/" + Serial(hub) +
                                         "/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                const std::string cli = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_cli","params":[")" +
                                        Serial(hub) + R"(","beep 5"]})";
                while (!m_stop) {
                    const std::string answer = i % 2 ? connection.Http(post) : connection.Json(cli);
                    if (answer.empty()) return;
                    ++m_done;
                }
            });
    }
    ~SlowClients() {
        m_stop = true;
        for (auto& thread : m_threads) thread.join();
    }
    long Done() const { return m_done.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_done{0};
    std::vector<std::thread> m_threads;
};

void QuickRequestsBesideHubWaits(benchmark::State& state) {
    const SlowedRack rack(kHubs, kHubs, 1000, Serial);
    if (!rack.m_error.empty()) {
        state.SkipWithError(rack.m_error.c_str());
        return;
    }
    const std::uint16_t port = rack.Port();
    for (auto _ : state) {
        const double versionQuiet = P99(port, true);
        const double apiVersionQuiet = P99(port, false);
        double versionLoaded, apiVersionLoaded;
        long slowDone;
        {
            SlowClients slow(port, kSlowClients);
            // Every slow client has its first command out.
            std::this_thread::sleep_for(1s);
            versionLoaded = P99(port, true);
            apiVersionLoaded = P99(port, false);
            slowDone = slow.Done();
        }
        if (versionQuiet < 0 || apiVersionQuiet < 0 || versionLoaded < 0 || apiVersionLoaded < 0) {
            state.SkipWithError("a quick answer was wrong");
            return;
        }
        state.counters["version_p99_quiet_ms"] = versionQuiet;
        state.counters["version_p99_ms"] = versionLoaded;
        state.counters["version_ratio"] = versionLoaded / versionQuiet;
        state.counters["apiversion_p99_quiet_ms"] = apiVersionQuiet;
        state.counters["apiversion_p99_ms"] = apiVersionLoaded;
        state.counters["apiversion_ratio"] = apiVersionLoaded / apiVersionQuiet;
        state.counters["slow_commands_done"] = static_cast<double>(slowDone);
        state.counters["goal_p99_ms"] = 50;
        state.counters["goal_ratio"] = 2;
    }
}
BENCHMARK(QuickRequestsBesideHubWaits)->Iterations(1)->Unit(benchmark::kSecond);

constexpr int kFloodedHubs = 64;
constexpr int kScriptsPerHub = 2;
constexpr int kScriptLines = 300;

std::string LongSerial(int hub) {
    std::string number = std::to_string(hub);
    return "SIM" + std::string(5 - number.size(), '0') + number;
}

// Clients posting long scripts to every flooded hub without pause, until stopped.
class Flood {
public:
    explicit Flood(std::uint16_t port) {
        std::string body;
        for (int line = 0; line < kScriptLines; ++line) body += "beep 5\n";
        for (int hub = 1; hub <= kFloodedHubs; ++hub)
            for (int i = 0; i < kScriptsPerHub; ++i)
                m_connections.push_back(std::make_unique<qdrm::bench::LoopbackConnection>(port, 600s));
        for (std::size_t i = 0; i < m_connections.size(); ++i)
            m_threads.emplace_back([this, i, body] {
                const std::string post = "POST /api/v1/hubs/" + LongSerial(static_cast<int>(i) / kScriptsPerHub + 1) +
                                         "/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                while (!m_stop && !m_connections[i]->Http(post).empty()) ++m_done;
            });
    }
    ~Flood() {
        m_stop = true;
        for (auto& connection : m_connections) connection->Shutdown();
        for (auto& thread : m_threads) thread.join();
    }
    long Done() const { return m_done.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_done{0};
    std::vector<std::unique_ptr<qdrm::bench::LoopbackConnection>> m_connections;
    std::vector<std::thread> m_threads;
};

// The seconds one request on a new connection takes to be answered with `expected` in it:
// the two minutes it may wait when no answer came (`unanswered` counts it), -1 when the
// answer was wrong.
double SecondsToAnswer(std::uint16_t port, const std::string& request, const std::string& expected, int& unanswered) {
    qdrm::bench::LoopbackConnection connection(port, 120s);
    const auto start = Clock::now();
    const std::string answer = connection.Http(request);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.empty()) ++unanswered;
    return answer.empty() || answer.find(expected) != std::string::npos ? seconds : -1;
}

void IdleHubBesideEveryHubFlooded(benchmark::State& state) {
    const int hubs = kFloodedHubs + 1;
    const SlowedRack rack(hubs, kFloodedHubs, 50, LongSerial);
    if (!rack.m_error.empty()) {
        state.SkipWithError(rack.m_error.c_str());
        return;
    }
    const std::uint16_t port = rack.Port();
    const std::string idle = LongSerial(hubs);
    const std::string read = "GET /api/v1/hubs/" + idle + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string discoverBody = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_discover","params":["all"]})";
    const std::string discover = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(discoverBody.size()) + "\r\n\r\n" + discoverBody;
    for (auto _ : state) {
        double hubRead = 0, discovered = 0, version = 0;
        int unanswered = 0;
        long scripts;
        {
            Flood flood(port);
            // Every flooding client has its script running or waiting.
            std::this_thread::sleep_for(3s);
            // A round with a request unanswered in two minutes is enough.
            for (int round = 0; round < 3 && unanswered == 0; ++round) {
                const double seconds[] = {SecondsToAnswer(port, read, idle, unanswered),
                                          SecondsToAnswer(port, discover, idle, unanswered),
                                          SecondsToAnswer(port, kVersion, "3.24.0", unanswered)};
                if (seconds[0] < 0 || seconds[1] < 0 || seconds[2] < 0) {
                    state.SkipWithError("an answer was wrong or never came");
                    return;
                }
                hubRead = std::max(hubRead, seconds[0]);
                discovered = std::max(discovered, seconds[1]);
                version = std::max(version, seconds[2]);
            }
            scripts = flood.Done();
        }
        state.counters["idle_hub_read_s"] = hubRead;
        state.counters["discover_s"] = discovered;
        state.counters["version_s"] = version;
        state.counters["scripts_done"] = static_cast<double>(scripts);
        state.counters["unanswered"] = unanswered;
        state.counters["goal_s"] = 1;
    }
}
BENCHMARK(IdleHubBesideEveryHubFlooded)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
