// The service against racks of 8 and 64 simulated hubs of 16 ports, found through the
// USB tree fixture the rack writes: the time from start until every hub is discovered,
// opened and fully read (goal: 64 within 10 s), the service's CPU time per hub per second
// of steady polling with every hub held open by a client (goal: under 1 ms) and its
// resident memory per hub over that of the service with an empty rack (goal: under 1 MB).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldHubs.h"
#include "ProcessUsage.h"
#include "RackServiceProcess.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using qdrm::bench::RackServiceProcess;
using qdrm::test::ResidentMiB;

constexpr auto kPolling = 10s;

// The service's resident memory with no hub at all.
double EmptyRackMiB() {
    qdrm::test::TempFolder folder;
    const fs::path fixture = folder.Write("rack.json", "{\"children\": []}");
    RackServiceProcess service(fixture);
    std::this_thread::sleep_for(3s);
    return ResidentMiB(service.Pid());
}

void Rack(benchmark::State& state) {
    const auto hubs = static_cast<int>(state.range(0));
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
        const std::vector<std::string> serials = qdrm::bench::RackSerials(rack.Output());

        RackServiceProcess service(fixture);
        const double discovered = service.SecondsUntilListed(serials);
        if (discovered < 0) {
            state.SkipWithError("not every hub was discovered within 60 s");
            return;
        }
        state.SetIterationTime(discovered);
        // Steady polling: every hub is held open, so read once a second.
        qdrm::bench::HeldHubs held(service.Port());
        if (!held.Open(serials, 60s)) {
            state.SkipWithError("not every hub could be opened");
            return;
        }
        std::this_thread::sleep_for(5s);
        bool allHeld = false;
        const double cpu = held.CpuMsWhileHeld(service.Pid(), kPolling, allHeld);
        if (!allHeld) state.SetLabel("a hub's handle was lost while measuring");
        state.counters["discovered_s"] = discovered;
        state.counters["goal_64_in_s"] = 10;
        state.counters["cpu_ms_per_hub_s"] = cpu / hubs / std::chrono::duration<double>(kPolling).count();
        state.counters["goal_cpu_ms"] = 1;
        state.counters["rss_MiB_per_hub"] = (ResidentMiB(service.Pid()) - baseMiB) / hubs;
        state.counters["goal_rss_MiB"] = 1;
        ::kill(rack.Pid(), SIGTERM);
        rack.Wait(10s);
    }
}
BENCHMARK(Rack)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
