// Start-up of QuendariumApiService with no hubs: the time from exec until the service
// logs that it runs (and until its API port accepts, once it listens), and its resident
// memory after 5 s of idling. Printed beside the goals: under 200 ms and under 10 MiB.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "ProcessUsage.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using qdrm::test::ResidentMiB;

constexpr const char* kRunning = "QuendariumApiService running\n";

// A copy of the program in a folder of its own, which becomes its log folder.
struct Installation {
    Installation() {
        fs::create_directories(folder / "bin");
        fs::copy_file(QDRM_API_SERVICE_PATH, Executable());
    }
    fs::path Executable() const { return folder / "bin" / "QuendariumApiService"; }
    fs::path Log() const { return folder / "bin" / "QuendariumApiService.log"; }
    qdrm::test::TempFolder folder;
};

bool LogSays(const fs::path& log, const char* text) {
    std::ifstream in(log, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
}

bool PortAccepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

struct Run {
    explicit Run(const Installation& installation)
        : port(held.Port()),
          started(Clock::now()),
          program({installation.Executable().string(), "--port=" + std::to_string(port), "--telnet-port=off"}) {
        while (!LogSays(installation.Log(), kRunning) && Clock::now() - started < 10s) std::this_thread::sleep_for(200us);
        running = Clock::now();
        // Before the listener is part of the service nothing accepts: 0 then.
        while (!PortAccepts(port) && Clock::now() - running < 1s) std::this_thread::sleep_for(200us);
        if (PortAccepts(port)) accepting = Clock::now();
    }
    ~Run() {
        ::kill(program.Pid(), SIGTERM);
        program.Wait(20s);
    }
    static double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    // Held for the run, so that no other program takes it; the service binds it beside the hold.
    const qdrm::test::HeldPort held;
    std::uint16_t port;
    Clock::time_point started, running, accepting{};
    qdrm::test::ChildProcess program;
};

void BM_StartUntilRunning(benchmark::State& state) {
    Installation installation;
    double accepting = 0;
    for (auto _ : state) {
        fs::remove(installation.Log());
        Run run(installation);
        state.SetIterationTime(std::chrono::duration<double>(run.running - run.started).count());
        if (run.accepting != Clock::time_point{}) accepting += Run::Ms(run.accepting - run.started);
    }
    state.counters["port_accepts_ms"] = accepting / static_cast<double>(state.iterations());
    state.counters["goal_ms"] = 200;
}
BENCHMARK(BM_StartUntilRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IdleResidentMemory(benchmark::State& state) {
    Installation installation;
    for (auto _ : state) {
        Run run(installation);
        std::this_thread::sleep_for(5s);
        state.counters["rss_MiB"] = ResidentMiB(run.program.Pid());
    }
    state.counters["goal_MiB"] = 10;
}
BENCHMARK(BM_IdleResidentMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
