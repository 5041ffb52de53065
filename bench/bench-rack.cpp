// The service against racks of 8, 32 and 64 simulated hubs of 16 ports, found through the
// USB tree fixture the rack writes: the time from start until every hub is discovered,
// opened and fully read (goal: 64 within 10 s), the service's CPU time per hub per second
// of steady polling, read from /proc over 10 s (32 hubs: a minute; goal: under 1 ms), and
// its resident memory per hub over that of the service with an empty rack (goal: under 1 MB).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FreePort.h"
#include "ProcessStat.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using qdrm::test::ProcessCpuMs;
using qdrm::test::ResidentMiB;

// The service in a folder of its own, reading its USB tree from `fixture`.
class Service {
public:
    explicit Service(const fs::path& fixture) {
        fs::create_directories(m_folder.Path() / "bin");
        fs::copy_file(QDRM_API_SERVICE_PATH, m_folder.Path() / "bin" / "QuendariumApiService");
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + fixture.string());
        m_started = Clock::now();
        m_program = std::make_unique<qdrm::test::ChildProcess>(
            std::vector<std::string>{(m_folder.Path() / "bin" / "QuendariumApiService").string(),
                                     "--port=" + std::to_string(qdrm::test::FreePort()), "--telnet-port=off"},
            &environment);
    }
    ~Service() {
        ::kill(m_program->Pid(), SIGTERM);
        m_program->Wait(30s);
    }
    // Waits until one listing of the hubs shows all of them read; the time it took.
    double SecondsUntilListed(const std::vector<std::string>& serials) {
        while (Clock::now() - m_started < 60s) {
            const std::string log = ReadAll(m_folder.Path() / "bin" / "QuendariumApiService.log");
            const std::size_t listing = log.rfind("Auto discovered devices:");
            if (listing != std::string::npos) {
                bool all = true;
                for (const std::string& serial : serials) {
                    const std::size_t at = log.find("(" + serial + ") on ", listing);
                    all = all && at != std::string::npos && log.find('\n', at) < log.find(" (not ready)", at);
                }
                if (all) return std::chrono::duration<double>(Clock::now() - m_started).count();
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    pid_t Pid() const { return m_program->Pid(); }

private:
    qdrm::test::TempFolder m_folder;
    Clock::time_point m_started;
    std::unique_ptr<qdrm::test::ChildProcess> m_program;
};

// The service's resident memory with no hub at all.
double EmptyRackMiB() {
    qdrm::test::TempFolder folder;
    const fs::path fixture = folder.Write("rack.json", "{\"children\": []}");
    Service service(fixture);
    std::this_thread::sleep_for(3s);
    return ResidentMiB(service.Pid());
}

void Rack(benchmark::State& state) {
    const auto hubs = static_cast<int>(state.range(0));
    const auto polling = std::chrono::seconds(state.range(1));
    const double baseMiB = EmptyRackMiB();
    for (auto _ : state) {
        qdrm::test::TempFolder folder;
        const fs::path fixture = folder.Path() / "rack.json";
        qdrm::test::ChildProcess rack({QDRM_RACK_PATH, "--hubs=" + std::to_string(hubs), "--ports=16",
                                       "--fixture=" + fixture.string()});
        if (!rack.WaitForOutput("ready\n", 60s)) {
            state.SkipWithError("the rack did not start");
            return;
        }
        std::vector<std::string> serials;
        std::istringstream lines(rack.Output());
        for (std::string port, serial; lines >> port && port != "ready" && lines >> serial;) serials.push_back(serial);

        Service service(fixture);
        const double discovered = service.SecondsUntilListed(serials);
        if (discovered < 0) {
            state.SkipWithError("not every hub was discovered within 60 s");
            return;
        }
        state.SetIterationTime(discovered);
        // Steady polling: every hub is read once a second.
        std::this_thread::sleep_for(2s);
        const double before = ProcessCpuMs(service.Pid());
        std::this_thread::sleep_for(polling);
        const double cpu = ProcessCpuMs(service.Pid()) - before;
        state.counters["discovered_s"] = discovered;
        state.counters["goal_64_in_s"] = 10;
        state.counters["cpu_ms_per_hub_s"] = cpu / hubs / std::chrono::duration<double>(polling).count();
        state.counters["goal_cpu_ms"] = 1;
        state.counters["rss_MiB_per_hub"] = (ResidentMiB(service.Pid()) - baseMiB) / hubs;
        state.counters["goal_rss_MiB"] = 1;
        ::kill(rack.Pid(), SIGTERM);
        rack.Wait(10s);
    }
}
// Hubs, seconds of polling measured.
BENCHMARK(Rack)->Args({8, 10})->Args({32, 60})->Args({64, 10})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
