// qdrm_discover ["all"] asked by one client and by many at once, as a lab's scripts poll:
// one service with a rack of 2 simulated hubs of 4 ports, each client a keep-alive
// connection sending batches of 20 calls for a few seconds. Prints, for 1 client and for
// 32, the answers per second and the service's processor milliseconds per 1,000 answers
// (user and system time, from /proc), and the ratio of the 32 clients' cost to the one
// client's: what many clients at once add to each answer (goal: near 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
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

constexpr int kBatch = 20;
constexpr auto kRun = 4s;

std::string BatchRequest() {
    std::string body = "[";
    for (int id = 1; id <= kBatch; ++id) {
        if (id > 1) body += ',';
        body += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"qdrm_discover","params":["all"]})";
    }
    body += ']';
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The process's user and system time in milliseconds.
double CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index < 14 && fields >> field; ++index) {
    }
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
    double m_perSecond = -1;
    double m_cpuMsPerThousand = 0;
};

// Answers per second from `clients` connections and the service's cost of each thousand;
// a negative rate when an answer lacks `expected`.
Figures Discover(pid_t service, std::uint16_t port, int clients, const std::string& expected) {
    const std::string request = BatchRequest();
    std::atomic<long> calls{0};
    const double cpuBefore = CpuMs(service);
    const bool whole = qdrm::bench::RoundTripsUntil(port, clients, request, expected, Clock::now() + kRun, calls);
    const long answers = calls.load() * kBatch;
    Figures figures;
    if (!whole || answers == 0) return figures;
    figures.m_perSecond = static_cast<double>(answers) / std::chrono::duration<double>(kRun).count();
    figures.m_cpuMsPerThousand = (CpuMs(service) - cpuBefore) * 1000.0 / static_cast<double>(answers);
    return figures;
}

void DiscoverAll(benchmark::State& state) {
    qdrm::test::TempFolder folder;
    const fs::path fixture = folder.Path() / "rack.json";
    const auto rack = qdrm::bench::StartRack(2, 4, fixture);
    if (!rack) {
        state.SkipWithError("the rack did not start");
        return;
    }
    const std::vector<std::string> serials = qdrm::bench::RackSerials(rack->Output());
    qdrm::bench::RackServiceProcess service(fixture);
    if (serials.size() != 2 || service.SecondsUntilListed(serials) < 0) {
        state.SkipWithError("the hubs were not listed within a minute");
        return;
    }
    const int many = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Figures one = Discover(service.Pid(), service.Port(), 1, serials.back());
        const Figures all = Discover(service.Pid(), service.Port(), many, serials.back());
        if (one.m_perSecond < 0 || all.m_perSecond < 0) {
            state.SkipWithError("an answer lacked a hub");
            return;
        }
        state.counters["one_per_s"] = one.m_perSecond;
        state.counters["many_per_s"] = all.m_perSecond;
        state.counters["one_cpu_ms_per_1000"] = one.m_cpuMsPerThousand;
        state.counters["many_cpu_ms_per_1000"] = all.m_cpuMsPerThousand;
        state.counters["cost_ratio"] = all.m_cpuMsPerThousand / one.m_cpuMsPerThousand;
    }
}
BENCHMARK(DiscoverAll)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
