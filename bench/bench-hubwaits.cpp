// Quick requests while clients wait on hubs: the p99 of GET /version (HTTP keep-alive)
// and of qdrm_apiversion (a raw JSON stream) on one service with a rack of 8 simulated
// hubs, first with nothing else running, then while 32 clients run slow hub commands
// without pause (half POST .../command, half qdrm_connection_cli; each hub answers a
// beep after a second). Prints both figures of each, their ratio, and the goals: p99
// under 50 ms and within twice the quiet figure.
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
    qdrm::test::TempFolder folder;
    const fs::path fixture = folder.Path() / "rack.json";
    const fs::path control = folder.Path() / "rack.fifo";
    qdrm::test::ChildProcess rack({QDRM_RACK_PATH, "--hubs=" + std::to_string(kHubs), "--ports=2",
                                   "--fixture=" + fixture.string(), "--control=" + control.string()});
    if (!rack.WaitForOutput("ready\n", 60s)) {
        state.SkipWithError("the rack did not start");
        return;
    }
    std::string faults;
    for (int hub = 1; hub <= kHubs; ++hub) faults += "hub " + std::to_string(hub) + " fault delay 1000 beep\n";
    const int fifo = ::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const bool told = fifo >= 0 && ::write(fifo, faults.data(), faults.size()) == static_cast<ssize_t>(faults.size());
    if (fifo >= 0) ::close(fifo);
    qdrm::bench::RackServiceProcess service(fixture);
    std::vector<std::string> serials;
    for (int hub = 1; hub <= kHubs; ++hub) serials.push_back(Serial(hub));
    if (!told || service.SecondsUntilListed(serials) < 0) {
        state.SkipWithError("the hubs were not slowed and listed within a minute");
        return;
    }
    const std::uint16_t port = service.Port();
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

}  // namespace

BENCHMARK_MAIN();
