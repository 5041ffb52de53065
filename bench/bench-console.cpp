// The status console's cost: the service against a rack of 64 simulated hubs with 100
// API clients connected, its CPU over 10 s without a console and with one telnet client
// attached that shows every section expanded in a 200 x 60 window and reads every page.
// Prints the extra CPU in percent of one core (goal: under 2 %).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ConsoleClient.h"
#include "FreePort.h"
#include "ProcessUsage.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::CpuMs;
namespace fs = std::filesystem;

constexpr auto kMeasure = 10s;
constexpr int kHubs = 64;
constexpr int kClients = 100;

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Naws(int width, int height) {
    return std::string("\xFF\xFA\x1F") + static_cast<char>(width >> 8) + static_cast<char>(width & 0xFF) +
           static_cast<char>(height >> 8) + static_cast<char>(height & 0xFF) + "\xFF\xF0";
}

void ConsoleCpu(benchmark::State& state) {
    for (auto _ : state) {
        qdrm::test::TempFolder folder;
        const fs::path fixture = folder.Path() / "rack.json";
        qdrm::test::ChildProcess rack({QDRM_RACK_PATH, "--hubs=" + std::to_string(kHubs), "--ports=16",
                                       "--fixture=" + fixture.string()});
        if (!rack.WaitForOutput("ready\n", 60s)) {
            state.SkipWithError("the rack did not start");
            return;
        }
        fs::create_directories(folder.Path() / "bin");
        fs::copy_file(QDRM_API_SERVICE_PATH, folder.Path() / "bin" / "QuendariumApiService");
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + fixture.string());
        const std::uint16_t apiPort = qdrm::test::FreePort();
        const std::uint16_t consolePort = qdrm::test::FreePort();
        qdrm::test::ChildProcess service({(folder.Path() / "bin" / "QuendariumApiService").string(),
                                          "--port=" + std::to_string(apiPort),
                                          "--telnet-port=" + std::to_string(consolePort)},
                                         &environment);
        const fs::path log = folder.Path() / "bin" / "QuendariumApiService.log";
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (ReadAll(log).find("Auto discovered devices:") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);

        // API clients that asked once and stay connected.
        std::vector<std::unique_ptr<qdrm::test::ConsoleClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            auto client = std::make_unique<qdrm::test::ConsoleClient>(apiPort);
            client->Send(R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion","params":[]})");
            client->WaitFor("\"result\"", 5s);
            clients.push_back(std::move(client));
        }
        std::this_thread::sleep_for(3s);
        double before = CpuMs(service.Pid());
        std::this_thread::sleep_for(kMeasure);
        const double without = CpuMs(service.Pid()) - before;

        qdrm::test::ConsoleClient console(consolePort);
        console.Send("\xFF\xFD\x01\xFF\xFD\x03" + Naws(1, 1) + Naws(200, 60));
        console.WaitFor("Tasks:", 10s);
        console.Send("\x1bOC");  // every section expanded
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            while (reading.load()) {
                console.WaitFor("\x01never", 100ms);
                console.Forget();
            }
        });
        std::this_thread::sleep_for(2s);
        before = CpuMs(service.Pid());
        std::this_thread::sleep_for(kMeasure);
        const double with = CpuMs(service.Pid()) - before;
        reading.store(false);
        reader.join();

        const double seconds = std::chrono::duration<double>(kMeasure).count();
        state.SetIterationTime(seconds);
        state.counters["service_cpu_pct"] = without / seconds / 10.0;
        state.counters["with_console_cpu_pct"] = with / seconds / 10.0;
        state.counters["console_extra_cpu_pct"] = (with - without) / seconds / 10.0;
        state.counters["goal_extra_pct"] = 2;
        ::kill(service.Pid(), SIGTERM);
        service.Wait(30s);
        ::kill(rack.Pid(), SIGTERM);
        rack.Wait(10s);
    }
}
BENCHMARK(ConsoleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
