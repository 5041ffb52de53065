// The hub list over REST against the same list over JSON-RPC, on one service with a rack
// of 64 simulated hubs of 16 ports: GET api/v1/hubs and qdrm_discover ["all"], each from
// 16 keep-alive connections at once for a few seconds. Prints the requests per second
// of both and the REST figure's ratio to the JSON-RPC one (goal: at least 0.8).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

constexpr int kHubs = 64;
constexpr int kConnections = 16;
constexpr auto kRun = 4s;

std::string Request(const std::string& target, const std::string& body = {}) {
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Requests per second from kConnections connections; -1 when an answer lacks `expected`.
double RequestsPerSecond(std::uint16_t port, const std::string& request, const std::string& expected) {
    std::atomic<long> done{0};
    if (!qdrm::bench::RoundTripsUntil(port, kConnections, request, expected, Clock::now() + kRun, done)) return -1;
    return static_cast<double>(done.load()) / std::chrono::duration<double>(kRun).count();
}

void HubList(benchmark::State& state) {
    qdrm::test::TempFolder folder;
    const fs::path fixture = folder.Path() / "rack.json";
    const auto rack = qdrm::bench::StartRack(kHubs, 16, fixture);
    if (!rack) {
        state.SkipWithError("the rack did not start");
        return;
    }
    qdrm::bench::RackServiceProcess service(fixture);
    const std::uint16_t port = service.Port();

    // Every hub read and listed.
    const std::string rest = Request("/api/v1/hubs");
    const std::string discover = Request("/", R"({"jsonrpc":"2.0","id":1,"method":"qdrm_discover","params":["all"]})");
    const std::string last = "SIM000" + std::to_string(kHubs);
    bool listed = false;
    for (const auto until = Clock::now() + 90s; !listed && Clock::now() < until; std::this_thread::sleep_for(200ms)) {
        qdrm::bench::LoopbackConnection connection(port);
        std::string one, two;
        listed = connection.RoundTrip(rest, one) == 200 && one.find(last) != std::string::npos &&
                 connection.RoundTrip(discover, two) == 200 && two.find(last) != std::string::npos;
    }
    if (!listed) {
        state.SkipWithError("not every hub was listed within 90 s");
        return;
    }
    for (auto _ : state) {
        const double restRate = RequestsPerSecond(port, rest, last);
        const double rpcRate = RequestsPerSecond(port, discover, last);
        if (restRate < 0 || rpcRate < 0) {
            state.SkipWithError("an answer lacked a hub");
            return;
        }
        state.counters["rest_per_s"] = restRate;
        state.counters["jsonrpc_per_s"] = rpcRate;
        state.counters["ratio"] = restRate / rpcRate;
        state.counters["goal_ratio"] = 0.8;
    }
}
BENCHMARK(HubList)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
