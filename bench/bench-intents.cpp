// One automation action end to end: Quendarium_Hub_API_Intents from process start to exit
// against the running service with a simulated hub (goal: median under 30 ms), printed
// as median and 99th percentile beside two baselines: the same request made by the
// client inside this process (no process start), and a program that does nothing
// (/bin/true: what starting any process costs on this machine).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "TempFolder.h"
#include "qdrmintents/client/JsonRpcClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kCalls = 200;

// The service on a free port with one simulated hub, ready to answer for it.
class Service {
public:
    static Service& Get() {
        static Service service;
        return service;
    }
    bool Ready() const { return m_ready; }
    std::uint16_t Port() const { return m_port; }
    const std::vector<std::string>& Environment() const { return m_environment; }

    ~Service() {
        if (m_service) {
            ::kill(m_service->Pid(), SIGTERM);
            m_service->Wait(30s);
        }
        if (m_rack) ::kill(m_rack->Pid(), SIGTERM);
    }

private:
    Service() {
        const fs::path fixture = m_folder.Path() / "rack.json";
        fs::create_directories(m_folder.Path() / "bin");
        fs::copy_file(QDRM_API_SERVICE_PATH, m_folder.Path() / "bin" / "QuendariumApiService");
        m_rack = std::make_unique<qdrm::test::ChildProcess>(
            std::vector<std::string>{QDRM_RACK_PATH, "--hubs=1", "--fixture=" + fixture.string()});
        if (!m_rack->WaitForOutput("ready\n", 30s)) return;
        for (char** entry = environ; *entry; ++entry) m_environment.emplace_back(*entry);
        m_port = m_held.Port();
        m_environment.push_back("QUENDARIUM_INTENTS_API_PORT=" + std::to_string(m_port));
        std::vector<std::string> environment = m_environment;
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + fixture.string());
        m_service = std::make_unique<qdrm::test::ChildProcess>(
            std::vector<std::string>{(m_folder.Path() / "bin" / "QuendariumApiService").string(),
                                     "--port=" + std::to_string(m_port), "--telnet-port=off"},
            &environment);
        qdrm::intents::ClientOptions options;
        options.port = m_port;
        const qdrm::intents::JsonRpcClient client(options);
        for (const auto until = Clock::now() + 60s; Clock::now() < until && !m_ready; std::this_thread::sleep_for(50ms))
            m_ready = client.qdrm_discover().size() == 1;
    }

    qdrm::test::TempFolder m_folder;
    std::unique_ptr<qdrm::test::ChildProcess> m_rack, m_service;
    std::vector<std::string> m_environment;
    // The service's port, held for it: it binds the port beside the hold.
    const qdrm::test::HeldPort m_held;
    std::uint16_t m_port = 0;
    bool m_ready = false;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median and 99th percentile of `calls` timings of `call`; false when a call failed.
template <typename Call>
bool Measure(benchmark::State& state, Call call) {
    std::vector<double> ms;
    ms.reserve(kCalls);
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < kCalls; ++i) {
            const auto start = Clock::now();
            if (!call()) return false;
            ms.push_back(Ms(Clock::now() - start));
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["calls"] = static_cast<double>(ms.size());
    return true;
}

void BM_ActionProgram(benchmark::State& state, std::vector<std::string> arguments, std::string expected) {
    Service& service = Service::Get();
    if (!service.Ready()) {
        state.SkipWithError("the service did not list the simulated hub");
        return;
    }
    arguments.insert(arguments.begin(), QDRM_INTENTS_PATH);
    const bool measured = Measure(state, [&] {
        qdrm::test::ChildProcess program(arguments, &service.Environment());
        const int status = program.Wait(60s);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && program.Output() == expected;
    });
    if (!measured) state.SkipWithError("a run did not print the expected result");
    state.counters["goal_median_ms"] = 30;
}
BENCHMARK_CAPTURE(BM_ActionProgram, get_api_version, {"get-api-version"}, "3.24.0-beta+110\n")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ActionProgram, port_mode, {"port-mode", "--hub", "SIM00001", "--port", "2", "--mode", "on"},
                  "true\n")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The baseline: the same request from a client inside this process.
void BM_ActionInProcess(benchmark::State& state) {
    Service& service = Service::Get();
    if (!service.Ready()) {
        state.SkipWithError("the service did not list the simulated hub");
        return;
    }
    qdrm::intents::ClientOptions options;
    options.port = service.Port();
    const qdrm::intents::JsonRpcClient client(options);
    if (!Measure(state, [&] { return !client.qdrm_apiversion().empty(); }))
        state.SkipWithError("a call did not return the version");
}
BENCHMARK(BM_ActionInProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

// The other baseline: starting and ending a process, in the same way.
void BM_ProcessStartOnly(benchmark::State& state) {
    const std::vector<std::string> argv{"/bin/true"};
    if (!Measure(state, [&] {
            qdrm::test::ChildProcess program(argv);
            const int status = program.Wait(60s);
            return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }))
        state.SkipWithError("/bin/true failed");
}
BENCHMARK(BM_ProcessStartOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
