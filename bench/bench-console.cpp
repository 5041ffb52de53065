// The status console's cost: the service against a rack of 64 simulated hubs with 100
// API clients connected, its CPU over 10 s without a console and with one telnet client
// attached that shows every section expanded in a 200 x 60 window and reads every page.
// Prints the extra CPU in percent of one core (goal: under 2 %).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleClient.h"
#include "HeldPort.h"
#include "ProcessUsage.h"
#include "RackServiceProcess.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kMeasure = 10s;
constexpr int kHubs = 64;
constexpr int kClients = 100;

// Builds a telnet window-size subnegotiation, each dimension as two bytes, high byte first: 200 by
// 60 gives 00 C8 00 3C. The bytes are appended as single chars because a zero inside a C string
// would end it. No byte may be 255, which telnet reserves as its command byte.
std::string Naws(int width, int height) {
    return std::string("\xFF\xFA\x1F") + static_cast<char>(width >> 8) + static_cast<char>(width & 0xFF) +
           static_cast<char>(height >> 8) + static_cast<char>(height & 0xFF) + "\xFF\xF0";
}

// Both windows run on one service process with the same clients connected, so the load they share
// cancels out in the difference.
void ConsoleCpu(benchmark::State& state) {
    for (auto _ : state) {
        qdrm::test::TempFolder folder;
        const fs::path fixture = folder.Path() / "rack.json";
        const auto rack = qdrm::bench::StartRack(kHubs, 16, fixture);
        if (!rack) {
            state.SkipWithError("the rack did not start");
            return;
        }
        // Declared before the service, so the hold on the port is released only after the service
        // object is gone.
        const qdrm::test::HeldPort consoleHeld;
        const std::uint16_t consolePort = consoleHeld.Port();
        qdrm::bench::RackServiceProcess service(fixture, {"--telnet-port=" + std::to_string(consolePort)});
        const std::uint16_t apiPort = service.Port();
        if (service.SecondsUntilListed(qdrm::bench::RackSerials(rack->Output())) < 0) {
            state.SkipWithError("not every hub was read within a minute");
            return;
        }

        // API clients that asked once and stay connected.
        std::vector<std::unique_ptr<qdrm::test::ConsoleClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            auto client = std::make_unique<qdrm::test::ConsoleClient>(apiPort);
            client->Send(R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion","params":[]})");
            client->WaitFor("\"result\"", 5s);
            clients.push_back(std::move(client));
        }
        // Keeps the cost of connecting and answering the clients out of the first window.
        std::this_thread::sleep_for(3s);
        double before = qdrm::test::CpuMs(service.Pid());
        std::this_thread::sleep_for(kMeasure);
        const double without = qdrm::test::CpuMs(service.Pid()) - before;

        qdrm::test::ConsoleClient console(consolePort);
        console.Send("\xFF\xFD\x01\xFF\xFD\x03" + Naws(1, 1) + Naws(200, 60));
        console.WaitFor("Tasks:", 10s);
        console.Send("\x1bOC");  // every section expanded
        std::atomic<bool> reading{true};
        // Reads while this thread sleeps through the window; unread pages would pile up in the
        // socket. Until the join, only this thread may touch the console client.
        std::thread reader([&] {
            while (reading.load()) {
                console.WaitFor("\x01never", 100ms);
                console.Forget();
            }
        });
        // The first expanded pages are drawn before the second window opens.
        std::this_thread::sleep_for(2s);
        before = qdrm::test::CpuMs(service.Pid());
        std::this_thread::sleep_for(kMeasure);
        const double with = qdrm::test::CpuMs(service.Pid()) - before;
        reading.store(false);
        // Must come before the scope ends: the lambda holds references to locals, and destroying a
        // joinable thread terminates the program.
        reader.join();

        const double seconds = std::chrono::duration<double>(kMeasure).count();
        state.SetIterationTime(seconds);
        // Milliseconds per second divided by 10 is percent of one core: 500 ms over 10 s gives 500
        // / 10 / 10 = 5.
        state.counters["service_cpu_pct"] = without / seconds / 10.0;
        state.counters["with_console_cpu_pct"] = with / seconds / 10.0;
        state.counters["console_extra_cpu_pct"] = (with - without) / seconds / 10.0;
        state.counters["goal_extra_pct"] = 2;
    }
}
BENCHMARK(ConsoleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
