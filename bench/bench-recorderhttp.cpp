// The recorder's HTTP API over the week of 64 hubs (RecorderBenchData.h): requests per
// second for a one-day health history at 60 s steps over 16 keep-alive connections, and
// the 99th percentile of their latency (goal: under 100 ms). The recorder's listener runs
// in this process with the recorder's four I/O threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackConnection.h"
#include "RecorderBenchData.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/RestfulAPIFactory.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

namespace {

using namespace qdrm::bench;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 16;
constexpr auto kRun = std::chrono::seconds(10);

// The recorder's listener and database in this process.
class Server {
public:
    // The listener starts after the recorder exists, so a request that arrives at once finds its
    // database open. Port 0 lets the system pick a free port, which Port() reads back.
    Server() {
        qdrm::lib::TaskManager::CreateOnce(qdrm::QdrmRecorderService::kWorkerThreads);
        qdrm::lib::TimerManager::CreateOnce();
        qdrm::Recorder::CreateOnce(WeekDatabase(QDRM_BENCH_DATA_DIR));
        qdrm::http::SocketConnection::Create(std::make_shared<qdrm::RestfulAPIFactory>(), 0,
                                             qdrm::QdrmRecorderService::kNetworkThreads);
        qdrm::QdrmRecorderService::KeepReplyBuffers();
    }
    // Takes down in the reverse order: the listener stops before the recorder its requests read
    // from is destroyed.
    ~Server() {
        qdrm::http::SocketConnection::Instance()->Shutdown();
        qdrm::http::SocketConnection::Destroy();
        qdrm::Recorder::Destroy();
    }
    std::uint16_t Port() const { return qdrm::http::SocketConnection::Instance()->GetListeningPort(); }
};

void HealthHistoryOverKeepAliveConnections(benchmark::State& state) {
    Server server;
    std::vector<double> latencies;
    std::mutex latenciesMutex;
    std::atomic<long> failures{0};
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        const auto began = Clock::now();
        // The thread takes c by value because the loop changes it while threads start; the rest is
        // shared by reference and outlives the joins below.
        for (int c = 0; c < kConnections; ++c)
            clients.emplace_back([&, c] {
                LoopbackConnection connection(server.Port());
                std::string body;
                std::vector<double> mine;
                // The time is checked only between requests, so one begun just before the 10 s are
                // up still finishes and counts.
                for (int i = 0; Clock::now() - began < kRun; ++i) {
                    // Connections start four hubs apart and step by one: connection 15 asks for
                    // hubs 60, 61, 62, 63, then 0.
                    const int hub = (c * 4 + i) % kHubs;
                    // Cycles through the days after the first, so the window ends no later than
                    // the week does. Times are in seconds here and in milliseconds in the request.
                    const std::int64_t day = kStart + (1 + i % (kDays - 1)) * kDay;
                    const std::string request = "GET /api/v1/hubs/" + HubSerial(hub) + "/health?start=" +
                                                std::to_string(day * 1000) + "&end=" + std::to_string((day + kDay) * 1000) +
                                                "&step=60000 HTTP/1.1\r\nHost: localhost\r\n\r\n";
                    const auto sent = Clock::now();
                    if (connection.RoundTrip(request, body) != 200) {
                        ++failures;
                        // Leaves without handing over this thread's latencies; a single failure
                        // voids the whole run below.
                        return;
                    }
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                }
                // Merged once at the end, so that waiting for the lock never falls between
                // requests.
                std::lock_guard lock(latenciesMutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        for (auto& client : clients) client.join();
        seconds = std::chrono::duration<double>(Clock::now() - began).count();
        state.SetIterationTime(seconds);
    }
    if (failures || latencies.empty()) {
        state.SkipWithError("requests failed");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["requests_per_s"] = static_cast<double>(latencies.size()) / seconds;
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    // The index stays below the size for any list that is not empty: 1000 latencies give index
    // 990, with nine slower ones above it.
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["goal_p99_ms"] = 100;
    state.counters["connections"] = kConnections;
}
// A single iteration, because latencies pile up across iterations while seconds keeps only the
// last one's time, and the rate divides one by the other.
BENCHMARK(HealthHistoryOverKeepAliveConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
